/*
 * Turns environment variables into typed settings through a lookup function, so the parsing itself
 * does not touch the process environment. The variables are checked in a fixed order and the first
 * bad one ends the parse with its error line. An unset one leaves its optional empty.
 */
#include "server/ops/ops_settings.hpp"

#include <charconv>
#include <cstdlib>

#include "server/net/endpoint_text.hpp"

namespace zantvelk {
namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string bad_value(const char* name, const std::string& value, const char* expected) {
  return std::string("invalid ") + name + " value '" + value + "': expected " + expected;
}

}  // namespace

Result<OpsSettings, std::string> ops_settings(const EnvLookup& env) {
  OpsSettings settings;
  if (auto text = non_empty(env, "ZANTVELK_LOG")) {
    settings.log_level = log::parse_level(*text);
    if (!settings.log_level) return bad_value("ZANTVELK_LOG", *text, "error, warn, info or debug");
  }
  if (auto text = non_empty(env, "ZANTVELK_METRICS")) {
    settings.metrics = parse_socket_address(*text);
    if (!settings.metrics) return bad_value("ZANTVELK_METRICS", *text, "ADDR:PORT, e.g. 127.0.0.1:9464");
  }
  if (auto text = non_empty(env, "ZANTVELK_GRACE")) {
    long long seconds = -1;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
    // from_chars stops at the first character it cannot use, so "30s" parses as 30 and only `ptr
    // != end` rejects it. "-5" parses in full and fails the range test.
    if (ec != std::errc{} || ptr != end || seconds < 0 || seconds > MAX_GRACE.count()) {
      return bad_value("ZANTVELK_GRACE", *text, "whole seconds from 0 to 86400");
    }
    settings.grace = std::chrono::seconds(seconds);
  }
  if (auto text = non_empty(env, "ZANTVELK_REQUEST_RATE")) {
    const auto parse = [](std::string_view t, std::int64_t& n) {
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // Both tests are needed: "20,50,1" splits at the first comma, and its rest "50,1" stops
      // short of the end.
      return ec == std::errc{} && ptr == t.data() + t.size() && n >= 1 && n <= MAX_REQUEST_RATE;
    };
    const std::string_view t(*text);
    const auto comma = t.find(',');
    RequestRates rates;
    // Only the exact text "0" lifts the limit, leaving both rates at 0; "0,50" fails because each
    // rate must be at least 1.
    if (t == "0") {
      settings.request_rate = rates;
    } else if (comma != std::string_view::npos && parse(t.substr(0, comma), rates.source) &&
               parse(t.substr(comma + 1), rates.target)) {
      settings.request_rate = rates;
    } else {
      return bad_value("ZANTVELK_REQUEST_RATE", *text,
                       "SOURCE,TARGET requests a second from 1 to 1000000 (e.g. 20,50), or 0 for no limit");
    }
  }
  return settings;
}

Result<OpsSettings, std::string> ops_settings_from_process() {
  return ops_settings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable returns here.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace zantvelk
