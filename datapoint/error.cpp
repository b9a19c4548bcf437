/*
 * Gives the batch_error values a name and a text as boost::system error codes. make_error_code
 * pairs a value with the single category object that batchCategory returns, and message turns the
 * number back into a fixed phrase without the limit that was exceeded.
 */
#include "datapoint/error.hpp"

#include <string>

namespace roavik {
namespace {

class batchErrorCategory final : public boost::system::error_category {
 public:
  // A fixed identifier, as Boost's own categories have, so copies in two libraries compare equal.
  batchErrorCategory() noexcept : error_category(0x726f6176696b6231) {}
  const char* name() const noexcept override { return "roavik.batch"; }
  std::string message(int ev) const override {
    switch (static_cast<batch_error>(ev)) {
      case batch_error::payload_too_large:
        return "batch payload too large";
      case batch_error::json_too_large:
        return "batch JSON too large";
      case batch_error::zip_too_large:
        return "ZIP batch too large";
      case batch_error::expanded_too_large:
        return "expanded batch too large";
      case batch_error::too_many_points:
        return "too many points in a batch";
    }
    // An error_code can carry an int outside the enum, 0 included, and such a number ends here.
    return "unknown batch error";
  }
};

}  // namespace

const boost::system::error_category& batchCategory() noexcept {
  static const batchErrorCategory category;
  return category;
}

}  // namespace roavik
