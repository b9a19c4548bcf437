/*
 * Checks that wrap puts the outer context first while the errno cause stays testable, and that
 * Result<void> carries success or an Error.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace roavik {
namespace {

Result<int> openThing() { return Error::fromErrno("open data/x.json", ENOENT); }

TEST(Error, WrapKeepsCauseAndAddsContext) {
  auto r = openThing();
  ASSERT_FALSE(r.has_value());
  Error e = wrap("load", wrap("read address data", r.error()));
  EXPECT_EQ(e.what(), "load: read address data: open data/x.json: No such file or directory");
  // The generic category maps ENOENT to this std::errc value, so equality shows both wraps kept
  // the code.
  EXPECT_EQ(e.cause(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(Error("plain").cause());
}

TEST(Error, VoidResult) {
  Result<void> ok;
  EXPECT_TRUE(ok.has_value());
  Result<void> bad = Error("broken");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "broken");
}

}  // namespace
}  // namespace roavik
