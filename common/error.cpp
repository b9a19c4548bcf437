/*
 * Builds Error values from system codes and puts context in front of existing ones, joining the
 * parts with ": " and passing the code on unchanged.
 */
#include "common/error.hpp"

#include <cstring>
#include <stdexcept>

namespace roavik {

Error Error::fromErrno(std::string_view context, int errnum) {
  return fromCode(context, std::error_code(errnum, std::generic_category()));
}

Error Error::fromCode(std::string_view context, std::error_code ec) {
  std::string text(context);
  // With an empty context the text is the bare message, with no leading ": ".
  if (!text.empty()) text += ": ";
  text += ec.message();
  return Error(std::move(text), ec);
}

Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.what();
  return Error(std::move(text), cause.cause());
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  // Only reached by a programming error (value() on a failed result).
  throw std::runtime_error(e.what());
}

}  // namespace roavik
