/*
 * Checks that the soft descriptor limit is raised to the hard one and returned, and that a warning
 * appears for a limit too small.
 */
#include "server/net/open_file_limit.hpp"

#include <sys/resource.h>

#include <limits>

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

TEST(OpenFileLimitTest, RaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::uint64_t limit = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // An unlimited hard limit gives no number to compare with, so only the returned value is checked
  // then.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_EQ(limit, after.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : after.rlim_cur);
}

TEST(OpenFileLimitTest, WarningOnlyBelowWhatTheSlotsNeed) {
  EXPECT_FALSE(open_file_limit_warning(DESCRIPTORS_WANTED));
  EXPECT_FALSE(open_file_limit_warning(std::numeric_limits<std::uint64_t>::max()));
  // 8256 is two descriptors for each of 4096 pairs, 8192, plus 64.
  EXPECT_EQ(open_file_limit_warning(1024),
            "warning: open file limit is 1024, below the 8256 descriptors that 4096 relayed connection pairs need");
}

}  // namespace
}  // namespace zantvelk
