#include "proto/packet.hpp"
