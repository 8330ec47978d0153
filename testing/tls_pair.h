// A TLS stream link on loopback with both ends in hand, for tests of what runs on top of links.
#pragma once

#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "transport/tlslink.h"

namespace veln::testing {

struct TLSPair {
  std::unique_ptr<transport::Listener> ln;
  std::unique_ptr<transport::Conn> dialed;
  std::unique_ptr<transport::Conn> accepted;
};

// Dials a fresh listener and completes the TLS handshake (the accepted end sends one frame,
// which the dialed end reads). Both ends are null after a failure, which is reported.
inline TLSPair MakeTLSPair() {
  TLSPair p;
  auto ln = transport::ListenTLS("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value()) << ln.error().text();
  if (!ln) return p;
  p.ln = std::move(*ln);
  auto dialed =
      std::async(std::launch::async, [&] { return transport::Dial(p.ln->Addr().String()); });
  auto acc = p.ln->Accept();
  EXPECT_TRUE(acc.has_value()) << acc.error().text();
  if (acc) {
    EXPECT_TRUE((*acc)->Send(std::vector<uint8_t>{1}).has_value());
  }
  auto d = dialed.get();
  EXPECT_TRUE(d.has_value()) << d.error().text();
  if (!acc || !d) return p;
  EXPECT_TRUE((*d)->ReadFrame().has_value());
  p.dialed = std::move(*d);
  p.accepted = std::move(*acc);
  return p;
}

}  // namespace veln::testing
