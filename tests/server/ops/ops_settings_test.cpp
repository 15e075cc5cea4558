/*
 * Checks how operational settings are parsed from environment variables. The tests pass an
 * in-memory lookup instead of changing the real environment, so they do not affect one another. A
 * good value fills an optional field, an unset or empty one leaves it empty, and a bad one fails
 * the whole call with a message that is compared word for word.
 */
#include "server/ops/ops_settings.hpp"

#include <map>

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

// The returned lookup owns the map, so it outlives the caller's temporary. A missing name gives no
// value while a variable set to "" gives an empty string, so the parser is shown both cases.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OpsSettingsTest, UnsetOrEmptyLeavesEverythingOff) {
  for (const auto& vars : {std::map<std::string, std::string>{},
                           {{"ZANTVELK_LOG", ""}, {"ZANTVELK_METRICS", ""}, {"ZANTVELK_GRACE", ""}}}) {
    const auto s = ops_settings(env_of(vars));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->log_level);
    EXPECT_FALSE(s->metrics);
    EXPECT_FALSE(s->grace);
    EXPECT_FALSE(s->request_rate);
  }
}

TEST(OpsSettingsTest, RequestRatesParseAndZeroLiftsTheLimits) {
  struct Case {
    const char* value;
    RequestRates rates;
  };
  // A lone 0 gives a value that is set, {0, 0}, whereas an unset variable leaves the field empty;
  // the two can be told apart.
  for (const Case& c : {Case{"20,50", {20, 50}}, Case{"1,1", {1, 1}}, Case{"1000000,3", {1000000, 3}},
                        Case{"0", {0, 0}}}) {
    SCOPED_TRACE(c.value);
    const auto s = ops_settings(env_of({{"ZANTVELK_REQUEST_RATE", c.value}}));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->request_rate, c.rates);
  }
  const std::string expected = "SOURCE,TARGET requests a second from 1 to 1000000 (e.g. 20,50), or 0 for no limit";
  // Zero is good only on its own, so 0,50 and 20,0 fail. 1000001 is one past the top of the range,
  // and the space in "20 ,50" is not trimmed.
  for (const char* bad : {"20", "20,", ",50", "0,50", "20,0", "-1,5", "20,50,1", "1000001,5", "20 ,50", "off"}) {
    SCOPED_TRACE(bad);
    const auto s = ops_settings(env_of({{"ZANTVELK_REQUEST_RATE", bad}}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), std::string("invalid ZANTVELK_REQUEST_RATE value '") + bad + "': expected " + expected);
  }
}

TEST(OpsSettingsTest, ValuesParse) {
  const auto s = ops_settings(
      env_of({{"ZANTVELK_LOG", "debug"}, {"ZANTVELK_METRICS", "[::1]:9464"}, {"ZANTVELK_GRACE", "30"}}));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->log_level, log::Level::debug);
  ASSERT_TRUE(s->metrics);
  // The colons inside the brackets belong to the address; only the one after them starts the port.
  EXPECT_EQ(s->metrics->port(), 9464);
  EXPECT_TRUE(s->metrics->address().is_v6());
  EXPECT_EQ(s->grace, std::chrono::seconds(30));
}

TEST(OpsSettingsTest, BadValuesNameTheVariable) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  for (const Case& c : {
           // Level names are case-sensitive, a metrics address needs a numeric host as well as a
           // port, and 86401 is one second past the longest grace.
           Case{"ZANTVELK_LOG", "verbose", "invalid ZANTVELK_LOG value 'verbose': expected error, warn, info or debug"},
           Case{"ZANTVELK_LOG", "INFO", "invalid ZANTVELK_LOG value 'INFO': expected error, warn, info or debug"},
           Case{"ZANTVELK_METRICS", "9464",
                "invalid ZANTVELK_METRICS value '9464': expected ADDR:PORT, e.g. 127.0.0.1:9464"},
           Case{"ZANTVELK_METRICS", "localhost:9464",
                "invalid ZANTVELK_METRICS value 'localhost:9464': expected ADDR:PORT, e.g. 127.0.0.1:9464"},
           Case{"ZANTVELK_GRACE", "-1", "invalid ZANTVELK_GRACE value '-1': expected whole seconds from 0 to 86400"},
           Case{"ZANTVELK_GRACE", "1.5", "invalid ZANTVELK_GRACE value '1.5': expected whole seconds from 0 to 86400"},
           Case{"ZANTVELK_GRACE", "86401",
                "invalid ZANTVELK_GRACE value '86401': expected whole seconds from 0 to 86400"},
       }) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Only one variable is set for each case, so the error can come from no other.
    const auto s = ops_settings(env_of({{c.name, c.value}}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error);
  }
}

}  // namespace
}  // namespace zantvelk
