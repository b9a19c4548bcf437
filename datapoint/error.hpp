// The causes among batch errors that callers test, as an error category (Boost.System, as
// Beast's http::error): `err.cause() == batch_error::json_too_large`. The texts of the errors
// stay as they are; the category only names what a caller may want to tell apart.
#pragma once

#include <boost/system/error_code.hpp>
#include <system_error>
#include <type_traits>

namespace roavik {

enum class batch_error {
  payload_too_large = 1,  // "batch exceeds %d bytes"
  json_too_large,         // "batch JSON exceeds %d bytes"
  zip_too_large,          // "ZIP batch exceeds %d bytes"
  expanded_too_large,     // "expanded batch exceeds %d bytes"
  too_many_points,        // "more than %d points"
};

/** The category of batch_error, named "roavik.batch". */
const boost::system::error_category& batchCategory() noexcept;

inline boost::system::error_code make_error_code(batch_error e) noexcept {
  return {static_cast<int>(e), batchCategory()};
}

}  // namespace roavik

namespace boost::system {
template <>
struct is_error_code_enum<roavik::batch_error> : std::true_type {};
}  // namespace boost::system

// Error::cause() is a std::error_code; Boost's codes convert to it, keeping the category.
namespace std {
template <>
struct is_error_code_enum<roavik::batch_error> : true_type {};
}  // namespace std
