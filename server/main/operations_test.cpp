#include "server/main/operations.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/main/metrics.hpp"

namespace roavik {
namespace {

TEST(OperationsTest, HealthNamesTheListenerThatStopped) {
  // The setting is read once per process: this test binary turns it on before the first call.
  ::setenv("ROAVIK_METRICS", "1", 1);
  ASSERT_TRUE(metricsEnabled());
  tracker t(nullptr, std::nullopt);
  hubCounters& c = counters();
  struct row {
    bool ingest, http;
    int status;
    const char* body;
  };
  for (const row& r : {row{true, true, 200, "ok"}, row{false, true, 503, "ingest listener stopped"},
                       row{true, false, 503, "http listener stopped"}}) {
    SCOPED_TRACE(r.body);
    c.ingestListening = r.ingest;
    c.httpListening = r.http;
    const std::optional<httpAnswer> a = operationsRoute(t, "GET", "/healthz");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
  }
  EXPECT_FALSE(operationsRoute(t, "GET", "/healthz/"));
  EXPECT_FALSE(operationsRoute(t, "GET", "/api/location"));
}

}  // namespace
}  // namespace roavik
