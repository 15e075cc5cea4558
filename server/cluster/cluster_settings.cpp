#include "server/cluster/cluster_settings.hpp"

#include <charconv>
#include <string_view>

namespace zantvelk::cluster {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::optional<ClusterSettings>, std::string> cluster_settings(const EnvLookup& env) {
  auto urls = env("ZANTVELK_CLUSTER");
  if (!urls || trimmed(*urls).empty()) return std::optional<ClusterSettings>{};

  ClusterSettings s;
  std::string_view rest = *urls;
  while (true) {
    auto comma = rest.find(',');
    auto url = trimmed(rest.substr(0, comma));
    if (url.empty()) return std::string("ZANTVELK_CLUSTER holds an empty NATS URL");
    s.nats_urls.emplace_back(url);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  auto addr = env("ZANTVELK_NODE_ADDR");
  if (!addr || trimmed(*addr).empty()) {
    return std::string("ZANTVELK_NODE_ADDR is required with ZANTVELK_CLUSTER");
  }
  s.node_addr = std::string(trimmed(*addr));
  const std::string_view text = s.node_addr;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return "invalid ZANTVELK_NODE_ADDR " + s.node_addr + ": expected ADDR:PORT";
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc{} || ptr != port.data() + port.size() || value == 0 || value > 65535) {
    return "invalid ZANTVELK_NODE_ADDR " + s.node_addr + ": bad port";
  }
  boost::system::error_code bad;
  s.node_ip = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return "invalid ZANTVELK_NODE_ADDR " + s.node_addr + ": not an IP address";
  s.node_port = static_cast<std::uint16_t>(value);

  if (auto replicas = env("ZANTVELK_CLUSTER_REPLICAS"); replicas && !trimmed(*replicas).empty()) {
    const auto text = trimmed(*replicas);
    int n = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (err != std::errc{} || end != text.data() + text.size() || n < 1 || n > 5) {
      return "invalid ZANTVELK_CLUSTER_REPLICAS " + std::string(text) + ": expected 1 to 5";
    }
    s.replicas = n;
  }
  auto path = [&](const char* name) {
    auto v = env(name);
    return v ? std::string(trimmed(*v)) : std::string();
  };
  s.security.creds_file = path("ZANTVELK_NATS_CREDS");
  s.security.ca_file = path("ZANTVELK_NATS_CA");
  s.security.cert_file = path("ZANTVELK_NATS_CERT");
  s.security.key_file = path("ZANTVELK_NATS_KEY");
  if (s.security.cert_file.empty() != s.security.key_file.empty()) {
    return std::string("ZANTVELK_NATS_CERT and ZANTVELK_NATS_KEY go together");
  }
  return std::optional<ClusterSettings>{std::move(s)};
}

}  // namespace zantvelk::cluster
