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
    if (ec != std::errc{} || ptr != end || seconds < 0 || seconds > MAX_GRACE.count()) {
      return bad_value("ZANTVELK_GRACE", *text, "whole seconds from 0 to 86400");
    }
    settings.grace = std::chrono::seconds(seconds);
  }
  return settings;
}

Result<OpsSettings, std::string> ops_settings_from_process() {
  return ops_settings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace zantvelk
