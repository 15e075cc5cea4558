// ZANTVELK_CLUSTER and ZANTVELK_NODE_ADDR: unset means a single node; set, both
// must be well formed.

#include "server/cluster/cluster_settings.hpp"

#include <map>

#include <gtest/gtest.h>

namespace zantvelk::cluster {
namespace {

// Drives cluster_settings with variables taken from a map instead of the process environment, and
// checks its three outcomes: an error, success with no settings, and success with parsed settings.
// The outer has_value() tells whether the input was accepted, the inner one whether a cluster was
// configured, so a test must check the outer before it looks inside. env_of copies its map into
// the returned lookup, which therefore stays valid after the caller's temporary map is gone. A
// name absent from the map gives nullopt, while one mapped to "" gives an empty string, so unset
// and empty are separate cases.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClusterSettings, UnsetOrEmptyIsASingleNode) {
  // Blanks alone count as empty, and a node address without ZANTVELK_CLUSTER does not switch
  // clustering on.
  for (auto vars : std::vector<std::map<std::string, std::string>>{
           {}, {{"ZANTVELK_CLUSTER", ""}}, {{"ZANTVELK_CLUSTER", "  "}}, {{"ZANTVELK_NODE_ADDR", "10.0.0.1:28483"}}}) {
    auto s = cluster_settings(env_of(vars));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->has_value());
  }
}

TEST(ClusterSettings, UrlsAndNodeAddress) {
  // The blank after the comma must not end up in the second URL.
  auto s = cluster_settings(env_of({{"ZANTVELK_CLUSTER", "nats://10.0.0.5:4222, nats://10.0.0.6:4222"},
                                    {"ZANTVELK_NODE_ADDR", "10.0.0.1:28483"}}));
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->nats_urls, (std::vector<std::string>{"nats://10.0.0.5:4222", "nats://10.0.0.6:4222"}));
  EXPECT_EQ((*s)->node_ip.to_string(), "10.0.0.1");
  EXPECT_EQ((*s)->node_port, 28483);

  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  auto v6 = cluster_settings(env_of({{"ZANTVELK_CLUSTER", "nats://[::1]:4222"}, {"ZANTVELK_NODE_ADDR", "[::1]:9"}}));
  ASSERT_TRUE(v6.has_value() && v6->has_value());
  EXPECT_TRUE((*v6)->node_ip.is_v6());
}

TEST(ClusterSettings, ReplicasAndNatsSecurity) {
  const std::map<std::string, std::string> base{{"ZANTVELK_CLUSTER", "tls://user:pw@10.0.0.5:4222"},
                                                {"ZANTVELK_NODE_ADDR", "10.0.0.1:28483"}};
  auto plain = cluster_settings(env_of(base));
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_FALSE((*plain)->replicas);  // chosen by the deployment
  EXPECT_TRUE((*plain)->security.creds_file.empty() && (*plain)->security.ca_file.empty());
  // User and password stay inside the URL, which is passed on unchanged.
  EXPECT_EQ((*plain)->nats_urls, std::vector<std::string>{"tls://user:pw@10.0.0.5:4222"});

  auto vars = base;
  // insert() leaves existing keys as they are, so the URL and node address from base remain.
  vars.insert({{"ZANTVELK_CLUSTER_REPLICAS", "5"}, {"ZANTVELK_NATS_CREDS", "/etc/zv/node.creds"},
               {"ZANTVELK_NATS_CA", "/etc/zv/ca.pem"}, {"ZANTVELK_NATS_CERT", "/etc/zv/c.pem"},
               {"ZANTVELK_NATS_KEY", "/etc/zv/k.pem"}});
  auto s = cluster_settings(env_of(vars));
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->replicas, 5);
  EXPECT_EQ((*s)->security.creds_file, "/etc/zv/node.creds");
  EXPECT_EQ((*s)->security.ca_file, "/etc/zv/ca.pem");
  EXPECT_EQ((*s)->security.cert_file, "/etc/zv/c.pem");
  EXPECT_EQ((*s)->security.key_file, "/etc/zv/k.pem");
}

TEST(ClusterSettings, MalformedIsAnError) {
  const std::string url = "nats://127.0.0.1:4222";
  // Each row breaks one rule: a missing or empty node address, empty list entries, an absent port,
  // ports just outside 1 to 65535, a host name instead of an IP, replica counts 0 and 6 (5 passes
  // above), trailing text after a number, and a certificate or key without its partner.
  for (auto vars : std::vector<std::map<std::string, std::string>>{
           {{"ZANTVELK_CLUSTER", url}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", ""}},
           {{"ZANTVELK_CLUSTER", url + ",,"}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:1"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:0"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:65536"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "node1:28483"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:1"}, {"ZANTVELK_CLUSTER_REPLICAS", "0"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:1"}, {"ZANTVELK_CLUSTER_REPLICAS", "6"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:1"}, {"ZANTVELK_CLUSTER_REPLICAS", "3x"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:1"}, {"ZANTVELK_NATS_CERT", "/c.pem"}},
           {{"ZANTVELK_CLUSTER", url}, {"ZANTVELK_NODE_ADDR", "127.0.0.1:1"}, {"ZANTVELK_NATS_KEY", "/k.pem"}},
       }) {
    auto s = cluster_settings(env_of(vars));
    EXPECT_FALSE(s.has_value());
  }
}

}  // namespace
}  // namespace zantvelk::cluster
