#include "server/state/server_state.hpp"

#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace zantvelk {
namespace {

// A registration that takes the entry of a session still connected under the
// same key names that session's generation; one whose predecessor is already
// gone (its queue closed, its unregister not yet run) names none.
TEST(Registry, AReplacedEntryNamesTheSessionItDisplaced) {
  boost::asio::io_context io;
  ServerState state(std::nullopt);
  const VelkId id = 761709175;
  const PublicKey key{};
  std::optional<OutboundReceiver> first(std::in_place, io.get_executor());
  const auto a = state.register_velk(id, key, first->make_sender());
  ASSERT_TRUE(std::holds_alternative<Registered>(a));
  EXPECT_EQ(std::get<Registered>(a).displaced, 0u);

  std::optional<OutboundReceiver> second(std::in_place, io.get_executor());
  const auto b = state.register_velk(id, key, second->make_sender());
  ASSERT_TRUE(std::holds_alternative<Registered>(b));
  EXPECT_EQ(std::get<Registered>(b).displaced, std::get<Registered>(a).generation);
  EXPECT_EQ(state.registry_size(), 1u);

  second.reset();  // that session ends; its entry is still there
  OutboundReceiver third(io.get_executor());
  const auto c = state.register_velk(id, key, third.make_sender());
  ASSERT_TRUE(std::holds_alternative<Registered>(c));
  EXPECT_EQ(std::get<Registered>(c).displaced, 0u);
  state.unregister(id, std::get<Registered>(c).generation);
  EXPECT_EQ(state.registry_size(), 0u);
}

}  // namespace
}  // namespace zantvelk
