#include "server/addresses/detail/text.hpp"

#include <gtest/gtest.h>

namespace roavik::detail {
namespace {

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct row {
    std::string_view in, want;
  };
  const row rows[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r\n", "a"},
      {"\u00a0x\u00a0", "x"},
      {"\u0085x\u3000", "x"},
      {"\u2000\u200ax\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u200bx", "\u200bx"},      // zero width space is not white space
      {"\xa0x\xc2", "\xa0x\xc2"},  // invalid bytes are text
      {"   ", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(trimSpace(r.in), r.want);
  }
}

}  // namespace
}  // namespace roavik::detail
