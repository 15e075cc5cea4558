#include "server/state/relay_access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zantvelk {
namespace {

TEST(RelayKey, NoKeyConfiguredAcceptsAnything) {
  for (const char* presented : {"", "anything", "s3cret"}) {
    SCOPED_TRACE(presented);
    EXPECT_TRUE(relay_key_accepted(std::nullopt, presented));
    // An empty configured key counts as none.
    EXPECT_TRUE(relay_key_accepted(std::string(), presented));
  }
}

TEST(RelayKey, OnlyTheExactBytesAccepted) {
  const std::optional<std::string> configured = "s3cret-Key";
  struct Case {
    const char* name;
    std::string presented;
    bool accepted;
  } cases[] = {
      {"same key", "s3cret-Key", true},
      {"one extra character", "s3cret-Keyy", false},
      {"one character fewer", "s3cret-Ke", false},
      {"other letter case", "S3CRET-KEY", false},
      {"trailing space", "s3cret-Key ", false},
      {"leading space", " s3cret-Key", false},
      {"empty", "", false},
      {"wrong first byte", "t3cret-Key", false},
      {"wrong last byte", "s3cret-Kez", false},
      {"embedded NUL appended", std::string("s3cret-Key\0", 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_key_accepted(configured, c.presented), c.accepted);
  }
}

TEST(RelayKey, ComparedAsBytesWithoutNormalisation) {
  // "é" precomposed (U+00E9) and decomposed (e + U+0301) look alike but differ in bytes.
  const std::optional<std::string> configured = "caf\xc3\xa9";
  EXPECT_TRUE(relay_key_accepted(configured, "caf\xc3\xa9"));
  EXPECT_FALSE(relay_key_accepted(configured, "cafe\xcc\x81"));
  const std::optional<std::string> binary = std::string("a\0b", 3);
  EXPECT_TRUE(relay_key_accepted(binary, std::string_view("a\0b", 3)));
  EXPECT_FALSE(relay_key_accepted(binary, "a"));
}

}  // namespace
}  // namespace zantvelk
