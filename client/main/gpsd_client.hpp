// The collector's own gpsd client: one TCP connection to the local gpsd, raw sends under a lock,
// and a reader task that splits the stream into lines (up to 64 KiB each), decodes each with the
// record of its class and delivers the reports in order on a queue of one. When the connection
// ends the client keeps its first error as the closing error and fires its end signal.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/main/detail/asio.hpp"
#include "client/main/report.hpp"

namespace roavik::gpsd {

namespace asio = collector::asio;
using ReportQueue = asio::experimental::channel<void(collector::error_code, Report)>;

/** The longest line taken from gpsd, its line feed included; longer lines are skipped. */
inline constexpr std::size_t MaxLineBytes = 65536;

class Client : public std::enable_shared_from_this<Client> {
 public:
  /** Connects to ":2947" (port 2947 of this machine) with no time limit, then starts reading. */
  static Result<std::shared_ptr<Client>> Dial(const asio::any_io_executor& ex);
  /** Dial to given endpoints, tried in order; tests use it for a fake gpsd on a free port. */
  static Result<std::shared_ptr<Client>> DialAt(const asio::any_io_executor& ex,
                                                const std::vector<asio::ip::tcp::endpoint>& eps);

  /**
   * Writes bytes as they are, in one write, under the client's lock. Fails with the closing error
   * once the client has ended; a failed write ends the client with that error.
   */
  Result<void> Send(std::string_view bytes);

  /** Ends the client with the closing error "closed"; no effect once ended. */
  void Close();

  /** Decoded reports in order; a message with an error code marks the end (then it is closed). */
  ReportQueue& Reports() { return reports_; }
  /** Fired once the client has ended; ClosingError() is set before it fires. */
  collector::Signal& Ended() { return ended_; }
  const Error& ClosingError() const { return closingError_; }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

 private:
  explicit Client(asio::ip::tcp::socket socket);
  void start();
  void end(const Error& err);
  // End without the signal; true when this call ended the client. stop takes mu_, stopLocked
  // wants it held.
  bool stop(const Error& err);
  bool stopLocked(const Error& err);
  bool stopped();  // done_, read under mu_
  asio::awaitable<void> readLoop();
  /** Logs the line under debugging and, when it cannot be decoded, the reason. */
  Result<Report> decode(std::string_view line) const;

  // mu_ guards the socket's writes and its closing, and the end state (done_, closingError_):
  // a Send on one thread and a Close or the reader's end on another see one order.
  // closingError_ is set once, before done_ is seen true, and never changes after.
  std::mutex mu_;
  asio::ip::tcp::socket socket_;
  bool done_ = false;
  Error closingError_;

  ReportQueue reports_;
  collector::Signal ended_;
  asio::cancellation_signal stopDelivery_;
  bool debug_ = false;
};

}  // namespace roavik::gpsd
