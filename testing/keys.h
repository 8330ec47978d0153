// Public keys and endpoints written compactly in tests: Key(1) is the key of 32 bytes 0x01,
// EP("192.0.2.1:7000") the parsed address (a failed test when the text does not parse).
// Tests that use it link veln_identity.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "base/netaddr.h"
#include "identity/keys.h"

namespace veln::testing {

inline base::AddrPort EP(std::string_view text) {
  auto ep = base::AddrPort::Parse(text);
  EXPECT_TRUE(ep.has_value()) << text;
  return ep.value_or(base::AddrPort());
}

inline identity::PublicKey Key(uint8_t b) {
  identity::PublicKey k;
  k.bytes.fill(b);
  return k;
}

}  // namespace veln::testing
