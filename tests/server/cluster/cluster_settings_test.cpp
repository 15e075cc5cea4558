// ZANTVELK_CLUSTER and ZANTVELK_NODE_ADDR: unset means a single node; set, both
// must be well formed.

#include "server/cluster/cluster_settings.hpp"

#include <map>

#include <gtest/gtest.h>

namespace zantvelk::cluster {
namespace {

// Feeds cluster_settings() a made-up environment and checks its three outcomes: an error, success
// holding nothing for a single node, and success holding settings. That is why the tests look
// through two layers of has_value(). The lookup keeps its own copy of the map, so it outlives the
// temporary it was built from, and a name missing from the map reads as unset, not as empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClusterSettings, UnsetOrEmptyIsASingleNode) {
  // A node address without ZANTVELK_CLUSTER neither turns clustering on nor counts as an error.
  for (auto vars : std::vector<std::map<std::string, std::string>>{
           {}, {{"ZANTVELK_CLUSTER", ""}}, {{"ZANTVELK_CLUSTER", "  "}}, {{"ZANTVELK_NODE_ADDR", "10.0.0.1:28483"}}}) {
    auto s = cluster_settings(env_of(vars));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->has_value());
  }
}

TEST(ClusterSettings, UrlsAndNodeAddress) {
  // The space after the comma must not end up in the second URL.
  auto s = cluster_settings(env_of({{"ZANTVELK_CLUSTER", "nats://10.0.0.5:4222, nats://10.0.0.6:4222"},
                                    {"ZANTVELK_NODE_ADDR", "10.0.0.1:28483"}}));
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->nats_urls, (std::vector<std::string>{"nats://10.0.0.5:4222", "nats://10.0.0.6:4222"}));
  EXPECT_EQ((*s)->node_ip.to_string(), "10.0.0.1");
  EXPECT_EQ((*s)->node_port, 28483);

  auto v6 = cluster_settings(env_of({{"ZANTVELK_CLUSTER", "nats://[::1]:4222"}, {"ZANTVELK_NODE_ADDR", "[::1]:9"}}));
  ASSERT_TRUE(v6.has_value() && v6->has_value());
  EXPECT_TRUE((*v6)->node_ip.is_v6());
}

TEST(ClusterSettings, MalformedIsAnError) {
  const std::string url = "nats://127.0.0.1:4222";
  // Each row spoils one thing: the address missing or empty, empty items in the URL list, no port,
  // port 0, a port one past 65535, and a host name where a numeric IP is required.
  for (auto vars : std::vector<std::map<std::string, std::string>>{
           {{"ZANTVELK_CLUSTER", url}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", ""}},
           {{"ZANTVELK_CLUSTER", url + ",,"}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:1"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:0"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:65536"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "node1:28483"}},
       }) {
    auto s = cluster_settings(env_of(vars));
    EXPECT_FALSE(s.has_value());
  }
}

}  // namespace
}  // namespace zantvelk::cluster
