// TLS stream links: the fallback path for peers that cannot reach each other over UDP. A link
// carries the same outer packets as the UDP socket, one per frame:
//
//   <[4] payload length N, unsigned big-endian, 1 <= N <= 65535> <[N] payload: one outer packet>
//
// back to back in each direction, with no type byte, checksum or padding.
//
// TLS here only hides the traffic from the path; it does not authenticate the far end. The
// dialing side accepts any certificate, and a listener presents a throw-away self-signed Ed25519
// certificate made fresh at every ListenTLS. Peers authenticate each other with the session
// handshake that runs inside the link, exactly as over UDP.
//
// Ownership and threads: a Conn comes from Dial or Listener::Accept and belongs to whoever holds
// it (the daemon's link registry). Send may be called from any number of threads at once; reads
// (ReadFrame, or readFrame on stream()) must come from one thread at a time. Close may be called
// from any thread and wakes blocked reads and writes; the descriptor itself is released when the
// Conn is destroyed, so it must outlive every call in flight.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/netaddr.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace veln::transport {

// Largest frame payload; the length field's top two bytes are therefore always zero.
inline constexpr size_t kMaxFramePayload = 65535;
// Bound on TCP connect plus TLS handshake in Dial.
inline constexpr std::chrono::seconds kDialTimeout{10};
// Bound on writing one frame in Conn::Send, or one run of queued bytes in Conn::WriteFrom: a
// stalled far end holds a writer no longer than this, and the link is then broken.
inline constexpr std::chrono::seconds kSendTimeout{10};
// A deadline of this value means "no deadline".
inline constexpr base::MonoTime kNoDeadline{};

// Error texts. Framing errors are returned as they are; stream errors are wrapped by the
// operation ("read: i/o timeout"), so test them with Error::Has.
inline constexpr char kFrameTooLarge[] = "tlslink: frame exceeds 65535 bytes";
inline constexpr char kInvalidFrameLength[] = "tlslink: invalid frame length";
inline constexpr char kEndOfStream[] = "EOF";               // stream ended between frames
inline constexpr char kUnexpectedEnd[] = "unexpected EOF";  // stream ended inside a frame
inline constexpr char kTimeout[] = "i/o timeout";           // a deadline passed
inline constexpr char kClosed[] = "use of closed network connection";
inline constexpr char kListenerClosed[] = "tlslink: listener closed";  // Accept after Close

// A byte stream the framing runs on.
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes all of `data` in one call or fails.
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  // Reads at least one and at most out.size() bytes (out is never empty); 0 means the stream
  // has ended.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

// Writes one frame: the 4-byte header in one Write call, then the payload in a second one (not
// made when the first fails). An empty payload or one over kMaxFramePayload fails with
// kFrameTooLarge and nothing is written.
base::Status writeFrame(Stream& w, std::span<const uint8_t> payload);

// Reads one frame and returns its payload (an exact-size allocation). A stream that ends before
// the first header byte fails with kEndOfStream, one that ends later with kUnexpectedEnd; a
// length of 0 or over kMaxFramePayload fails with kInvalidFrameLength (the link is then
// unusable). Read errors are returned unchanged.
base::Result<std::vector<uint8_t>> readFrame(Stream& r);

class tlsStream;  // the TLS connection under a Conn
class SendQueue;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes one frame within kSendTimeout; frames of concurrent senders never interleave. When
  // the write deadline cannot be set (the link is closed) nothing is written. After a failed or
  // timed-out write the link is broken and every later Send fails with that same error.
  base::Status Send(std::span<const uint8_t> payload) EXCLUDES(wmu_);

  // The writer task of a link whose senders go through `q`: writes what q holds, each run of
  // bytes within kSendTimeout, until q is closed (returns success) or a write fails or times
  // out (returns that error; the link is broken and should be closed).
  base::Status WriteFrom(SendQueue& q) EXCLUDES(wmu_);

  // Reads one frame with readFrame. The TLS handshake of an accepted link runs inside the first
  // read or write.
  base::Result<std::vector<uint8_t>> ReadFrame();

  // Reads without waiting for the network, for one task that serves many links from a poll
  // loop: runs an accepted link's TLS handshake as far as the bytes that arrived allow, then
  // gathers one frame across calls. Returns the payload once the frame is whole, or
  // std::nullopt when the connection has to wait until PollFd is ready for PollEvents. Errors
  // as ReadFrame's. Once a frame is begun here it must be finished here before ReadFrame is
  // used (between whole frames either may follow the other).
  base::Result<std::optional<std::vector<uint8_t>>> TryReadFrame();
  // The socket, and the poll(2) events a TryReadFrame that returned std::nullopt waits for
  // (POLLIN before the first call).
  int PollFd() const;
  short PollEvents() const { return poll_events_; }

  // Reads that are still waiting at `t` fail with kTimeout; kNoDeadline removes the deadline.
  // A read already waiting keeps the deadline it started with. Fails with kClosed after Close.
  base::Status SetReadDeadline(base::MonoTime t);

  // Sends the TLS close alert when it can, shuts the connection down and wakes blocked reads and
  // writes, which then fail with kClosed. A second Close fails with kClosed.
  base::Status Close();

  // The stream readFrame runs on (one reader at a time; writers go through Send).
  Stream& stream();

  // Whether bytes already received wait in the connection (a frame read now may not wait for
  // the network): the reader hands on what it gathered before a read that would wait.
  bool Buffered();

  // The far end's address, for log lines.
  const base::AddrPort& RemoteAddr() const { return remote_; }

 private:
  friend base::Result<std::unique_ptr<Conn>> Dial(std::string_view, base::Duration);
  friend class Listener;
  Conn(std::unique_ptr<tlsStream> c, base::AddrPort remote);

  std::unique_ptr<tlsStream> c_;
  base::Mutex wmu_;  // serialises writers: one frame's header and payload stay together
  base::AddrPort remote_;
  // The frame TryReadFrame is gathering: try_got_ bytes of header and payload so far.
  std::array<uint8_t, 4> try_header_{};
  std::vector<uint8_t> try_payload_;
  size_t try_got_ = 0;
  short poll_events_;
};

// Opens a TCP connection to `address` ("host:port", "[v6]:port"; a host name is resolved) and
// runs the TLS client handshake, all within `timeout`. No certificate is checked and no server
// name is sent. Errors: the resolution, connect or handshake failure ("dial tcp 192.0.2.1:443:
// connection refused", "dial tcp 192.0.2.1:443: i/o timeout", "tls handshake: i/o timeout").
base::Result<std::unique_ptr<Conn>> Dial(std::string_view address,
                                         base::Duration timeout = kDialTimeout);

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for one connection. The TLS handshake runs on the link's first read or write, so a
  // slow client cannot hold up the next Accept. After Close: kListenerClosed. Other errors
  // (out of descriptors: EMFILE, ENFILE; out of buffers or memory) leave the listener usable
  // and carry their errno.
  base::Result<std::unique_ptr<Conn>> Accept() EXCLUDES(mu_);

  // The address the listener is bound to.
  base::AddrPort Addr() const EXCLUDES(mu_);

  // Stops listening and wakes a blocked Accept.
  base::Status Close() EXCLUDES(mu_);

 private:
  friend base::Result<std::unique_ptr<Listener>> ListenTLS(std::string_view);
  Listener(int fd, int wake_read, int wake_write, std::shared_ptr<ssl_ctx_st> ctx);

  mutable base::Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  int wake_read_;  // a blocked Accept polls this; Close writes to wake_write_
  int wake_write_;
  std::shared_ptr<ssl_ctx_st> ctx_;  // server configuration holding the one certificate
};

// Makes a new self-signed certificate (Ed25519 key, random 128-bit serial, subject and issuer
// CN "veln", valid from an hour ago for 3650 days, digital-signature key usage, server-auth
// extended key usage, no alternative names) and listens for TLS on `address` ("host:port"; an
// empty or unspecified host listens on every address, IPv6 and IPv4). Client certificates are
// not requested.
base::Result<std::unique_ptr<Listener>> ListenTLS(std::string_view address);

}  // namespace veln::transport
