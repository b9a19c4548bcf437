// Error values for every Roavik interface: a message text plus the cause a caller may test.
// Nothing here throws; each layer prefixes "context: " and keeps the innermost cause.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace roavik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::error_code cause = {})
      : text_(std::move(text)), cause_(cause) {}

  /** A system failure: text is "context: strerror(errnum)", cause the errno. */
  static Error fromErrno(std::string_view context, int errnum);
  static Error fromCode(std::string_view context, std::error_code ec);

  const std::string& what() const noexcept { return text_; }
  /** The innermost cause, kept through every wrap; empty when the error has none. */
  std::error_code cause() const noexcept { return cause_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.text_ == b.text_ && a.cause_ == b.cause_;
  }

 private:
  std::string text_;
  std::error_code cause_;
};

/** "context: cause text", keeping the cause's code so callers can still recognise it. */
Error wrap(std::string_view context, const Error& cause);

template <class T>
using Result = boost::system::result<T, Error>;

/** Lets Result<T>::value() compile; our code tests has_value() instead of relying on it. */
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace roavik
