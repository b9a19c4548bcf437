/*
 * Answers the health and metrics paths for the router, which asks here before trying its own
 * routes and carries on when it gets none.
 */
#include "server/main/operations.hpp"

#include "server/main/metrics.hpp"

namespace roavik {

std::optional<httpAnswer> operationsRoute(const tracker& t, std::string_view method,
                                          std::string_view path) {
  const bool health = path == "/healthz";
  // The match is exact, so "/healthz/" gets none. With metrics off both paths do too, and the
  // router then treats them like any unknown path.
  if ((!health && path != "/metrics") || !metricsEnabled()) return std::nullopt;
  httpAnswer a;
  a.add("Cache-Control", "no-store");
  if (method != "GET" && method != "HEAD") {
    a.status = 405;
    a.add("Content-Type", "text/plain; charset=utf-8");
    a.add("Allow", "GET, HEAD");
    a.body = "Method Not Allowed\n";
    return a;
  }
  if (health) {
    a.add("Content-Type", "text/plain; charset=utf-8");
    const std::string problem = healthProblem(t);
    a.status = problem.empty() ? 200 : 503;
    a.body = problem.empty() ? std::string("ok") : problem;
    return a;
  }
  a.add("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  a.body = metricsText(t, wallClockUTC());
  return a;
}

}  // namespace roavik
