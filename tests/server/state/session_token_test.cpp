#include "server/state/session_token.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zantvelk {
namespace {

TEST(SessionToken, DrawsAreDistinctAndUseEveryByte) {
  std::set<SessionToken> seen;
  std::array<std::uint8_t, 16> ored{};
  for (int i = 0; i < 1000; ++i) {
    const SessionToken t = draw_session_token();
    EXPECT_TRUE(seen.insert(t).second);
    for (std::size_t b = 0; b < t.size(); ++b) ored[b] |= t[b];
  }
  // A short read left unfilled would leave a position zero in every draw.
  for (std::size_t b = 0; b < ored.size(); ++b) EXPECT_EQ(ored[b], 0xff) << "byte " << b;
}

}  // namespace
}  // namespace zantvelk
