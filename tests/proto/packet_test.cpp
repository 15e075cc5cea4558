#include "proto/packet.hpp"

#include <gtest/gtest.h>

TEST(Packet, TypeOfKeepAlive) {
  EXPECT_EQ(zantvelk::packet_type(zantvelk::Packet{zantvelk::msg::KeepAlive{}}), zantvelk::PacketType::KeepAlive);
}
