// The peer manager: the heart of velnd. One Manager holds every configured peer with its
// handshakes, sessions, path and counters, and runs
//   - the receive path (HandleUDP, HandleLink): mac1, parsing, handshakes, session lookup,
//     decryption, the path update, the inner-source check, service access control and the
//     delivery of IPv6 packets to the TUN device;
//   - the send path (HandleTUN): route lookup by overlay address, flow records, the size limit of
//     relayed and stream-link paths with its ICMPv6 packet-too-big reply, sealing and sending
//     along the peer's path;
//   - the maintenance pass (Tick, once a second from Run): handshake retries, hole-punch
//     requests, relay escalation, direct upgrades of relayed peers, keepalives, rekeys,
//     stale-session restarts, flow expiry and the gossip round;
//   - the control channel: control messages inside sessions, through which peers report the
//     endpoint they see this node at, members pass on each other's signed endpoint records, and
//     each member vouches for its own peers, which makes them join candidates elsewhere, common
//     peers pass signed punches between two nodes that cannot reach each other yet, and a relay
//     member carries outer messages between two peers that cannot reach each other;
//   - peer-set reload (Reload): peers that stay keep their state, peers that went are forgotten
//     with everything that names them, peers that came are contacted at once;
//   - the status snapshot (Status), the join candidates (Candidates) and the drop counters.
//
// The manager does no I/O of its own. It sends datagrams through the send function, hands
// packets to the TUN device through the deliver function, writes to stream links through their
// Sender, and reads time from the injected clocks; the daemon owns the sockets, the device and
// the threads.
//
// Locking. mu_ guards every field of the manager and of its peers. Public methods take it once
// (HandleUDP and HandleLink only after the mac1 check, parsing and the handshake rate limit,
// HandleTUN only after its version and multicast checks); methods whose names end in Locked
// expect it held. An initiation is read (its Diffie-Hellman done) before mu_ is taken, which
// then covers the peer lookup and the replay test; its response is written outside mu_ again,
// and mu_ is taken once more to repeat the test and install the session. Signed statements in
// control messages are treated alike: the handlers queue the signature checks worth making,
// receive makes them after releasing mu_ and takes it again to apply them (manager_sigcheck.cc):
// no other thread waits for the lock during a check, and the reader that took the message in
// spends at most its sender's budget of checks. A session's own lock
// is taken inside mu_, never the other way round; so is the endpoint table's. While holding mu_
// the manager calls the send function, the deliver function, a link's Send and a test's
// local-endpoints function: none of them may call back into the manager. The mac1 and
// handshake-rate drop counters with the times of their log lines (atomics), and the rate
// limiter (its own lock) are the only state touched without mu_, so a flood of handshakes
// never contends for the lock.
//
// Lifetime: the endpoint table and the logger passed to Create must outlive the manager. All
// public methods may be called from any thread once Create has returned.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "discovery/signed.h"
#include "discovery/table.h"
#include "identity/keys.h"
#include "peer/acl.h"
#include "peer/hslimit.h"
#include "peer/ipv6.h"
#include "peer/peer.h"
#include "peer/relay.h"
#include "peer/relaylimit.h"
#include "status/status.h"
#include "wire/mac.h"
#include "wire/messages.h"

namespace veln::peer {

// Sends one UDP datagram to an endpoint (the daemon's UDP socket). Called under the manager's
// lock; must not call back into the manager.
using SendFunc =
    std::function<base::Status(std::span<const uint8_t> datagram, const base::AddrPort& to)>;
// Writes one IPv6 packet to the TUN device. Called under the manager's lock; must not call back
// into the manager. The span lives only for the call.
using DeliverFunc = std::function<void(std::span<const uint8_t> packet)>;
// Dials a stream link to "host:port" and registers it with the daemon (its reader then feeds
// HandleLink). Never called with the manager's lock held.
using DialFunc = std::function<base::Result<Link>(const std::string& address)>;
// Starts `task` on a task of its own (the stream-link fallback's dial and handshake). Called
// under the manager's lock; must not run the task inline, which takes the lock.
using TaskFunc = std::function<void(std::function<void()> task)>;
// Where the send path seals data frames for direct paths in place (the daemon's send batch of the
// calling thread), saving the copy into it. Called under the manager's lock; must not call back
// into the manager.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // `len` bytes of a datagram that will leave for `to`, or an empty span when the calling thread
  // has nowhere to put one (the frame is then sealed into the manager's buffer and sent).
  virtual std::span<uint8_t> Reserve(size_t len, const base::AddrPort& to) = 0;
  // Takes back the datagram reserved last on this thread (its sealing failed).
  virtual void Cancel() = 0;
};
// A random duration in [0, d); 0 for d <= 0.
using JitterFunc = std::function<base::Duration(base::Duration d)>;
// A random 32-bit value for a local index; the manager draws again for 0 or an index in use.
using IndexFunc = std::function<uint32_t()>;
// This node's local endpoints for a UDP port, for tests (the daemon hands the manager the list
// instead: SetLocalEndpoints). Called under the manager's lock (and by NatReport without it, from
// the caller's thread); must not call back into the manager.
using LocalEndpointsFunc = std::function<std::vector<base::AddrPort>(uint16_t port)>;
// The receive path's entry into the control channel: one control payload (sub-type and body)
// that arrived in the session of the peer with key `from`. Called under the manager's lock.
using ControlFunc = std::function<void(const identity::PublicKey& from,
                                       std::span<const uint8_t> payload, base::MonoTime now)>;

// Bytes HandleTUN needs in front of a packet to seal it where it lies: the payload kind.
inline constexpr size_t kTUNHeadroom = 1;

// Timers of the maintenance pass and the data path.
inline constexpr auto kMaintenanceInterval = std::chrono::seconds(1);
// Every this many passes the run loop hands free heap memory back to the system.
inline constexpr int kReleaseMemoryEvery = 10;
// An initiation without answer is repeated after this long, minus its jitter.
inline constexpr auto kHandshakeRetry = std::chrono::seconds(5);
// The largest jitter taken off a retry; spreads retries of many peers over the second.
inline constexpr auto kHandshakeJitter = std::chrono::seconds(1);
// The end of a session that answered its handshake renews it this much later than the end that
// initiated it, so the two ends do not start renewals that cross: the initiator renews first, and
// the answering end only when that renewal has not come.
inline constexpr auto kRekeySpread = std::chrono::seconds(10);
// A session that an installation pushes out of the previous slot is kept (as Peer::older) while
// the peer still sends on it; it goes once nothing arrived on it for this long.
inline constexpr auto kRetiredQuiet = std::chrono::seconds(10);
// A session that sent nothing for this long sends an empty frame, keeping NAT mappings open
// and telling the peer it is alive.
inline constexpr auto kKeepalive = std::chrono::seconds(25);
// A session that received nothing for this long is stale (three missed keepalives); it is also
// the freshness window of a direct path.
inline constexpr auto kStaleAfter = std::chrono::seconds(75);
// A peer with a session is shown as quiet when this node sent since the last authenticated frame
// from it and that frame is this old: a live peer sends at least a keepalive every kKeepalive.
inline constexpr auto kQuietAfter = 2 * kKeepalive;
// Path liveness: a peer that has sent nothing authenticated back for kProbeAfter since this
// node sent it a packet gets a new handshake (at every candidate, through the relays too when it
// is relayed), which a live peer answers at once; at most once per kProbeEvery per peer.
inline constexpr auto kProbeAfter = std::chrono::seconds(2);
inline constexpr auto kProbeEvery = std::chrono::seconds(10);
// The observed-endpoint report goes out as soon as a session is up or the peer's datagrams come
// from a new endpoint, then again after 1, 2, 4 and 8 s until the peer's signed record lists
// that endpoint (the peer has taken it in); never more than once per kReportSpacing per peer.
inline constexpr auto kReportFirstRetry = std::chrono::seconds(1);
inline constexpr int kReportTries = 5;
inline constexpr auto kReportSpacing = std::chrono::seconds(1);
// Initiations go to at most this many endpoint candidates at once (the table's due targets:
// endpoints only another node named are rationed there).
inline constexpr size_t kMaxHandshakeTargets = 8;
// The stream-link fallback. A node that has had no session with a frame received within
// kFallbackFreshness from any peer, and has run for kFallbackStartGrace, dials the stream link
// of one peer with a tls_endpoint per maintenance pass, each peer at most once per
// kFallbackDialInterval.
inline constexpr auto kFallbackFreshness = kStaleAfter;
inline constexpr auto kFallbackStartGrace = std::chrono::seconds(25);
inline constexpr auto kFallbackDialInterval = std::chrono::seconds(30);
// A peer reached over a stream link is sent an empty session frame directly (to its endpoint and
// candidates) this often: once UDP passes again, the frame that arrives takes both sides back to
// the direct path.
inline constexpr auto kLinkProbeInterval = std::chrono::seconds(15);
// After this many initiations without a word from the peer, and again after twice, four times
// ... as many, the node logs that the peer does not answer.
inline constexpr uint32_t kUnansweredLogAfter = 3;
// Noisy drop messages are logged at most once per key in this time.
inline constexpr auto kLogEvery = std::chrono::seconds(10);
// The bad-mac1 line is logged at most once in this time, across all threads.
inline constexpr auto kMac1LogEvery = std::chrono::seconds(30);
// So is the line about handshake messages over the rate limit.
inline constexpr auto kRateLogEvery = std::chrono::seconds(30);

// Session payload kinds: the first byte of a decrypted plaintext.
inline constexpr uint8_t kPayloadIP = 0;
inline constexpr uint8_t kPayloadControl = 1;
// Control sub-types: the byte after the control payload kind.
//   0 gossip        a batch of signed endpoint records
//   1 observed      one endpoint (binary form): where the sender sees the receiver
//   2 punch relay   <[32] target key> <signed punch>: asks a common peer to pass a punch on
//   3 punch request <signed punch>: asks the receiver to try the requester's endpoints
//   4 relay fwd     <[32] destination key> <outer message>: asks a relay peer to forward it
//   5 relay data    <[32] origin key> <outer message>: a relay peer delivers one
//   6 vouch         a batch of vouches
inline constexpr uint8_t kCtrlGossip = 0;
inline constexpr uint8_t kCtrlObserved = 1;
inline constexpr uint8_t kCtrlPunchRelay = 2;
inline constexpr uint8_t kCtrlPunchRequest = 3;
inline constexpr uint8_t kCtrlRelayFwd = 4;
inline constexpr uint8_t kCtrlRelayData = 5;
inline constexpr uint8_t kCtrlVouch = 6;

// Gossip: every node signs a record of its own endpoints (again when they change) and tells
// every peer with a session the records it has not had. A round looks at the own record, passes
// on news held back since the last one and sends the observed-endpoint reports.
inline constexpr auto kGossipInterval = std::chrono::seconds(30);
// An early round (after a new session or a new mapped endpoint) never runs sooner than this
// after the last round, so a burst of session installations makes one round, not many.
inline constexpr auto kGossipEarlySpacing = std::chrono::seconds(5);
// A gossip batch's count field.
inline constexpr size_t kGossipBatchHeader = 2;
// Largest gossip batch: with the sub-type and kind bytes (2), the AEAD tag (16) and the data
// frame header (16) a full batch makes a 2048-byte data frame, the largest outer message a relay
// forwards.
inline constexpr size_t kGossipBatchBudget = 2014;
inline constexpr size_t kGossipBatchLimit = discovery::kMaxBatch;
// Largest gossip or vouch batch this node makes. A receiver takes any batch up to
// kGossipBatchBudget; with the kind and sub-type (2) and the frame's header and tag (32) a batch
// this size makes a 1134-byte data frame, and relayed (the relay's kind, sub-type and origin key,
// 34, in a frame of its own, 32) 1200 bytes: within the 1232 bytes of UDP payload of a 1280-byte
// IPv6 path, so no control datagram is fragmented.
inline constexpr size_t kGossipSendBudget = 1100;
// A peer is told what is new to it (a record or vouch it has not had) at the next pass, and at
// most this often: news travels in about a second per hop, not at the next round.
inline constexpr auto kGossipNewsSpacing = std::chrono::seconds(1);
// Each peer is sent the whole set again (every record and vouch, had or not) by a slow refresh:
// one peer per this interval, the one refreshed longest ago, so the cost per node stays one
// set per interval whatever the number of peers. It mends what a lost datagram left out.
inline constexpr auto kGossipRefreshEvery = std::chrono::seconds(60);
// A member's newly signed own record arriving from it within this long after its session was
// installed means it restarted (a node signs its record again only when it starts or its
// endpoints change, and it tells a new session at once): it is sent the whole set again.
inline constexpr auto kGossipRestartWindow = std::chrono::seconds(10);
// A member that changes its endpoint record often (re-signing it every second, say) has its news
// passed on at once at most this often; otherwise it waits for the next round.
inline constexpr auto kSpreadEvery = kGossipInterval;
// A stale copy of a record (older than the one held) is counted as a refused statement only when
// it is older than the held one by more than this. Copies that lag behind by less come from
// members that took a slower way (each hop may hold a record for up to a round), not from
// anybody replaying old statements.
inline constexpr auto kGossipLagWindow = 10 * kGossipInterval;

// Signature checks of signed statements (records, punches, vouches) are metered per sending
// peer: a token bucket of kSigCheckBurst checks, refilled at kSigChecksPerSecond. Only
// statements that would change something here are checked (newer than the one held), so an
// honest member costs one check per member whose record it passes on in a round, and rounds
// come at least kGossipEarlySpacing apart: a member passing on the new records of 500 others
// stays within the burst and its refill between two rounds. A sender that floods forged
// statements costs at most the burst and then the rate (about 1 % of a core); what is over the
// budget is dropped unchecked and counted (SigUncheckedDrops), and so is the rest of a message
// after its first bad signature.
inline constexpr double kSigCheckBurst = 512;
inline constexpr double kSigChecksPerSecond = 100;

// Observed endpoints kept per scope (private, public).
inline constexpr size_t kMaxObservedPerScope = 4;
// An observed endpoint that no peer reported again for this long is forgotten. Every peer with
// a session reports once per gossip round of its own, so this spans two rounds and the time of
// the maintenance pass: one lost report costs nothing, a false one is gone a minute after its
// sender stops repeating it.
inline constexpr auto kObservedExpiry = 2 * kGossipInterval + std::chrono::seconds(5);

// Whether this node may send to an endpoint that another node named (in a signed record or
// punch, or a router's port-mapping answer): a port, no zone, and an address that is not
// unspecified, in 0.0.0.0/8, loopback, link-local, multicast, the IPv4 broadcast address, or
// inside the overlay's own range fd00::/8. Anything else would turn this node's initiations
// against its own host, its LAN or its tunnel.
bool isSendableEndpoint(const base::AddrPort& ep);

// Vouches: each node vouches, to every peer, for each peer it has configured (signed once per
// name, sent to each peer that has not had it);
// a receiver records the subjects it does not know as join candidates. A configured peer may
// introduce at most this many subjects: it cannot fill the node's memory or the operator's
// candidate list.
inline constexpr size_t kMaxSubjectsPerIntroducer = 256;
// A candidate's name is shown to the operator with at most this many characters (code points).
inline constexpr size_t kMaxCandidateName = 32;

// The name as the operator sees it: only printable characters (Unicode letters, marks, numbers,
// punctuation and symbols, and the ASCII space), at most kMaxCandidateName of them. A byte that
// does not start a valid UTF-8 sequence counts as U+FFFD. Names come from other nodes: control
// characters, terminal escapes and bidirectional overrides never reach a terminal or a file.
std::string sanitizeName(std::string_view s);

// One endpoint of this node as peers report it.
struct observedEndpoint {
  base::AddrPort ep;
  base::MonoTime seen;  // when last reported
  bool is_private;      // isPrivateEndpoint(ep) when added: scope "private", else "public"
  // The peers whose latest report of this address family and scope names ep; never empty. A
  // peer's new report of the same family and scope takes it off its previous entry, so one peer
  // holds at most one entry per family and scope.
  std::vector<identity::PublicKey> reporters;
};

// Hole punching: a requester asks its peers to pass a signed punch on to a target; a common peer
// forwards it, and the target tries the requester's endpoints.
// A punch towards one target is requested at most this often (while it has no session).
inline constexpr auto kPunchInterval = std::chrono::seconds(5);
// A relayed peer is offered a direct upgrade at once, then after each of these waits in turn,
// the last one repeating: soon while the NATs may still open, rarely once they plainly do not.
// The waits start again when a candidate endpoint that no attempt has tried arrives, and the
// whole series when the peer comes onto a relay again.
inline constexpr std::array<base::Duration, 7> kUpgradeBackoff = {
    std::chrono::seconds(1),  std::chrono::seconds(2),  std::chrono::seconds(4),
    std::chrono::seconds(8),  std::chrono::seconds(16), std::chrono::seconds(30),
    std::chrono::seconds(60)};
// A common peer forwards punches from one peer to one target at most this often.
inline constexpr auto kPunchForwardInterval = std::chrono::seconds(5);
// A target starts a handshake in answer to one requester's punches at most this often.
inline constexpr auto kPunchAnswerInterval = std::chrono::seconds(5);
// A punch goes to at most this many connected peers.
inline constexpr size_t kMaxPunchRecipients = 32;

// A punch forwarded by this node: `from` asked for it to reach `target`.
struct punchKey {
  identity::PublicKey from;
  identity::PublicKey target;
  bool operator==(const punchKey&) const = default;
};
struct punchKeyHash {
  size_t operator()(const punchKey& k) const {
    return identity::PublicKeyHash{}(k.from) * 31 + identity::PublicKeyHash{}(k.target);
  }
};

// Relaying: a node that cannot reach a peer directly offers its initiation, wrapped in relay
// frames, to every connected member that is not itself relayed; a member with relay = true
// forwards it, and the session then runs through that member.
// A relay forwards at most one non-data message per (sender, destination, message type) in this
// time; data frames are limited only by the rate limiter.
inline constexpr auto kRelayThrottle = std::chrono::seconds(5);
// A relayed handshake broadcast goes to at most this many peers.
inline constexpr size_t kMaxRelayRecipients = 32;
// Relay escalation: the first broadcast this long after an initiation is made...
inline constexpr auto kRelayEscalateFirst = std::chrono::seconds(1);
// ...and the next ones this long after the previous broadcast.
inline constexpr auto kRelayEscalateEvery = std::chrono::seconds(15);
// A peer without any direct endpoint gets its initiations through the relays at once; a new
// one replaces an outstanding one only when that was offered at least this long ago.
inline constexpr auto kRelayOfferSpacing = std::chrono::seconds(1);
// After a change of the host's addresses every peer is re-handshaken (and offered through the
// relays); changes closer together than this make one reaction.
inline constexpr auto kAddressChangeSpacing = std::chrono::seconds(2);

// A handshake message forwarded by this node: `from` sent it for `dest`; `typ` is its type
// (initiation or response; a relay carries no other non-data message).
struct relayKey {
  identity::PublicKey from;
  identity::PublicKey dest;
  uint8_t typ = 0;
  bool operator==(const relayKey&) const = default;
};
struct relayKeyHash {
  size_t operator()(const relayKey& k) const {
    return (identity::PublicKeyHash{}(k.from) * 31 + identity::PublicKeyHash{}(k.dest)) * 31 +
           k.typ;
  }
};

// A whole-second age in the usual duration form, for log lines: "45s", "1m15s", "2h0m5s".
std::string ageText(base::Duration d);

// The random sources of the system: a CSPRNG-drawn index and defaultJitter.
uint32_t randomIndex();
base::Duration defaultJitter(base::Duration d);

class Manager {
 public:
  struct Options {
    std::vector<config::Peer> peers;    // the configured peers, in configuration order
    SendFunc send;                      // required
    DeliverFunc deliver;                // required
    discovery::Table* table = nullptr;  // required; shared with the daemon, outlives the manager
    FrameSink* frame_sink = nullptr;    // optional; outlives the manager
    identity::PrivateKey private_key;
    std::array<uint8_t, 32> network_key{};

    // Relay settings of the configuration: whether this node relays for its peers, and the
    // relay_rate and relay_rate_per_peer limits in bytes per second (0 when unset).
    bool relay = false;
    int64_t relay_rate = 0;
    int64_t relay_rate_per_peer = 0;

    // Injected for tests; empty means the system's own.
    base::Clock clock;                   // intervals and deadlines
    base::WallClock wall_clock;          // handshake and signed-record timestamps
    JitterFunc jitter;                   // defaultJitter
    IndexFunc random_index;              // randomIndex
    // Empty: the list SetLocalEndpoints gives.
    LocalEndpointsFunc local_endpoints;
    HandshakeLimiter::Limits handshake_limits;
    // How much later than its initiator the answering end of a session renews it.
    base::Duration rekey_spread = kRekeySpread;
    // The faster reactions: the prompt observed-endpoint report (promptReportLocked) and the
    // probe of a path that carries nothing back (probeQuietPathLocked). Both on in the daemon;
    // tests of the fixed schedules turn them off.
    bool prompt_reports = true;
    bool probe_quiet_paths = true;
    // Starts the manager's own tasks; empty means a thread per task, which Run waits for before
    // it returns and the destructor waits for.
    TaskFunc start_task;
  };

  // Builds the manager: derives the public key and the mac1 key, makes a record for every
  // configured peer (first endpoint as its endpoint, every endpoint in the table as configured).
  // Errors: a key error unchanged; "peer %q endpoint %q: <cause>" for an endpoint that is not a
  // literal address and port; "peer: send, deliver and table are required". Sends nothing and
  // starts no thread.
  static base::Result<std::unique_ptr<Manager>> Create(Options opts, base::Logger& log);

  // Waits for the manager's own tasks (a fallback dial in flight) to end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- set-up (the daemon calls these before Connect and Run; they may be called again) ---

  // Installs the declared local services ("tcp"/"udp" with port 1..65535; other entries are
  // skipped). Replaces the previous set; flow records stay.
  void SetServices(const std::vector<config::Service>& services) EXCLUDES(mu_);
  void SetListenPort(uint16_t port) EXCLUDES(mu_);
  void SetDialer(DialFunc dial) EXCLUDES(mu_);
  // The public endpoint obtained by router port mapping, or an invalid one when lost. A change
  // is advertised in an early gossip round.
  void SetMappedEndpoint(const base::AddrPort& ep) EXCLUDES(mu_);
  // This node's local endpoints (localEndpoints of the listen port, which the caller lists
  // outside the manager's lock), advertised unless Options::local_endpoints is set.
  void SetLocalEndpoints(std::vector<base::AddrPort> eps) EXCLUDES(mu_);
  // The host's addresses changed (the daemon's address watcher): stores the new local
  // endpoints, brings the gossip round forward and re-handshakes every peer, at its candidates
  // and through the relays, so that paths through a new address or a new NAT are found at once.
  // Calls closer together than kAddressChangeSpacing react once.
  void HostAddressesChanged(std::vector<base::AddrPort> eps) EXCLUDES(mu_);

  // --- running ---

  // Starts a handshake with every peer that has neither a session nor an initiation out.
  void Connect() EXCLUDES(mu_);
  // Runs the maintenance pass once a second (the first one second after the call) until stop
  // is requested; returns within a moment of the request, once the manager's own tasks (a
  // fallback dial in flight, at most kDialTimeout of the transport) have ended.
  void Run(std::stop_token stop) EXCLUDES(mu_);
  // One maintenance pass at the manager clock's current time.
  void Tick() EXCLUDES(mu_);

  // One datagram read from the UDP socket.
  void HandleUDP(const base::AddrPort& from, std::span<const uint8_t> datagram) EXCLUDES(mu_);
  // One frame read from a stream link; replies to the peer may go back over `link`.
  void HandleLink(const Link& link, std::span<const uint8_t> frame) EXCLUDES(mu_);
  // Forgets a stream link whose reader ended: peers using it fall back to their other paths,
  // and the fallback may dial again once the dial interval has passed.
  void ClearLink(const Link& link) EXCLUDES(mu_);
  // One packet read from the TUN device. The packet is copied once, behind the frame header, and
  // sealed there.
  void HandleTUN(std::span<const uint8_t> packet) EXCLUDES(mu_);
  // The same for a packet with at least kTUNHeadroom bytes of room in front of it in its buffer
  // (buf[room..] is the packet, room >= kTUNHeadroom): the payload kind goes into the room and the
  // cipher reads kind and packet from there, so the packet is never copied before sealing. The
  // bytes in front of the packet are overwritten.
  void HandleTUN(std::span<uint8_t> buf, size_t room) EXCLUDES(mu_);

  // --- reload ---

  // What a reload changed.
  struct ReloadResult {
    int added = 0;              // peers that came
    int removed = 0;            // peers that went
    int endpoints_updated = 0;  // kept peers that got at least one new configured endpoint
    int renamed = 0;            // kept peers whose name changed (letter case counts)
    bool relay_changed = false;
    bool operator==(const ReloadResult&) const = default;
  };

  // Brings the peer set in line with `peers` (configuration order; a later stanza with the same
  // key replaces an earlier one). Kept peers keep their sessions, handshake, endpoint, path,
  // counters and table candidates; their new configured endpoints go to the table, and their
  // name and tls_endpoint are set. Peers that went are forgotten with every piece of state that
  // names them (removePeerLocked). Peers that came are made as at construction, stop being join
  // candidates, and get a handshake at once when an endpoint is known for them. Then the relay
  // flag is set and the relay limiter is rebuilt from the two rates (bytes per second, 0 when
  // unset). A stanza whose key does not parse is skipped (logged at debug level), an endpoint
  // that is not a literal address and port is left out. Holds the lock throughout, so every
  // other caller sees either the old or the new peer set.
  ReloadResult Reload(const std::vector<config::Peer>& peers, bool relay, int64_t relay_rate,
                      int64_t relay_rate_per_peer) EXCLUDES(mu_);

  // --- status ---

  status::Status Status() EXCLUDES(mu_);
  // The peer named exactly `name` in detail (its status entry, its endpoint candidates with
  // their sources and ages, its path history); nullopt when no peer has that name.
  std::optional<status::PeerDetail> PeerDetail(std::string_view name) EXCLUDES(mu_);
  // This node's endpoints as peers report them, its local endpoints and its mapped endpoint.
  status::NatReport NatReport() EXCLUDES(mu_);
  // Join candidates introduced by peers, sorted by name (bytewise); each lists its introducers
  // by configured name (or key text), sorted. A new list, empty when there are none.
  std::vector<status::CandidateStatus> Candidates() EXCLUDES(mu_);
  uint64_t Mac1Drops() const { return mac1_drops_.load(std::memory_order_relaxed); }
  uint64_t ReplayDrops() EXCLUDES(mu_);
  uint64_t SigDrops() EXCLUDES(mu_);
  uint64_t RelayDrops() EXCLUDES(mu_);
  uint64_t RelayThrottleDrops() EXCLUDES(mu_);
  uint64_t StaleIndexDrops() EXCLUDES(mu_);
  // Signed statements dropped unchecked: over their sender's check budget, or after a bad
  // signature earlier in the same message.
  uint64_t SigUncheckedDrops() EXCLUDES(mu_);
  // Signature checks of signed statements made so far.
  uint64_t SigChecks() const { return sig_checks_.load(std::memory_order_relaxed); }
  // Handshake messages refused by the rate limit, after mac1 and before any Diffie-Hellman.
  uint64_t HandshakeRateDrops() const {
    return handshake_rate_drops_.load(std::memory_order_relaxed);
  }

  // --- test hooks ---

  // Sends one control message (sub-type byte and body) in the session with the peer `to`, as
  // the control channel does; false without a session.
  bool SendControlForTest(const identity::PublicKey& to, std::span<const uint8_t> msg)
      EXCLUDES(mu_);
  // The endpoints this node advertises in its own signed record right now.
  std::vector<base::AddrPort> AdvertisedEndpointsForTest() EXCLUDES(mu_);
  // Handshake messages that went on to Diffie-Hellman (read or answered), counted once each.
  uint64_t HandshakeCryptoForTest() const {
    return handshake_crypto_.load(std::memory_order_relaxed);
  }
  // The names of the manager's containers that still hold something about `key` (the peer
  // maps, owned indices, endpoint table, flow records, signed records, and the punch, relay,
  // vouch and stream-link bookkeeping); empty when nothing names it.
  std::vector<std::string> StateNamingForTest(const identity::PublicKey& key) EXCLUDES(mu_);

  // Puts the peer `of` on the path through the peer `via`, as a frame relayed by `via` would;
  // false unless both are configured peers.
  bool RelayViaForTest(const identity::PublicKey& of, const identity::PublicKey& via)
      EXCLUDES(mu_);

 private:
  explicit Manager(Options opts, base::Logger& log, identity::PublicKey pub);

  // manager.cc: indices, paths, send-to-peer.
  std::optional<uint32_t> newIndexLocked() REQUIRES(mu_);
  // Sends an outer message (without mac1; added here for handshakes) along the peer's path.
  void sendToPeerLocked(Peer& p, std::vector<uint8_t>& m, base::MonoTime now) REQUIRES(mu_);
  // The same for a message that is complete as it is (a data frame, or a handshake with mac1).
  void sendOuterLocked(Peer& p, std::span<const uint8_t> m, base::MonoTime now) REQUIRES(mu_);
  void send(std::span<const uint8_t> m, const base::AddrPort& to) REQUIRES(mu_);
  void updatePathLocked(Peer& p, const source& src, bool keep_direct) REQUIRES(mu_);
  std::string pathStringLocked(const Peer& p) const REQUIRES(mu_);
  // The fresh-direct condition: not relayed, a session, and a frame over the peer's own path
  // (direct or its link; Peer::path_recv) within kStaleAfter.
  bool freshDirectLocked(const Peer& p, base::MonoTime now) const REQUIRES(mu_);
  // Seals kind byte + body in the peer's session and sends the frame along its path.
  bool sendControlLocked(Peer& p, std::span<const uint8_t> msg, base::MonoTime now) REQUIRES(mu_);

  // manager_send.cc: the peer a TUN packet goes to, after the checks of the send path (route,
  // session, flow record, size limit of relayed and stream-link paths), or null when it is
  // dropped; then the seal of its plaintext (kind byte and the packet of `inner` bytes, wherever
  // it lies) into seal_buf_ and the send. seal_buf_ must hold the sealed frame already.
  Peer* routeTUNLocked(std::span<const uint8_t> packet, base::MonoTime now) REQUIRES(mu_);
  void sealTUNLocked(Peer& p, size_t inner, std::span<const uint8_t> plain, base::MonoTime now)
      REQUIRES(mu_);

  // manager_handshake.cc
  // Makes an initiation and sends it to the peer's candidates (or its endpoint, or over its
  // link); a peer without any of them gets it through the relays (startRelayedHandshakeLocked).
  void startHandshakeLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Counts a new initiation to p as unanswered (after none came back since the last one) and
  // logs, now and then, that p does not answer.
  void noteUnansweredLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Sends the outstanding initiation (lastInit) again along the peer's path, or with mac1 to its
  // first kMaxHandshakeTargets due candidates (Table::Targets); the handshake and its index stay
  // as they are.
  void resendInitLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  std::optional<std::vector<uint8_t>> makeHandshakeInitLocked(Peer& p, base::MonoTime now)
      REQUIRES(mu_);
  // An initiation from a direct or linked source: read before the lock, which is taken only to
  // look the peer up, apply the replay test and install the answer's session.
  void receiveInit(const wire::HandshakeInit& m, const source& src, base::MonoTime now)
      EXCLUDES(mu_);
  // The same under the lock, for initiations unwrapped from a relay peer's session.
  void handleInitLocked(const wire::HandshakeInit& m, const source& src, base::MonoTime now)
      REQUIRES(mu_);
  // The peer that sent an initiation with this key and stamp, when it is configured, the stamp
  // passes the replay test (a failure is counted) and the source may take the peer's path.
  Peer* acceptInitLocked(const identity::PublicKey& key, std::span<const uint8_t> stamp,
                         const source& src, base::MonoTime now) REQUIRES(mu_);
  // Records the stamp, keeps the answer's session as the peer's unconfirmed one and sends the
  // response back the way the initiation came.
  void answerInitLocked(Peer& p, uint32_t sender_index, std::span<const uint8_t> stamp,
                        noiseik::RespWritten resp, const source& src, base::MonoTime now)
      REQUIRES(mu_);
  // Sends an outer message back to where `src` says one came from, leaving the peer's path.
  void replyLocked(Peer& p, std::vector<uint8_t>& m, const source& src, base::MonoTime now)
      REQUIRES(mu_);
  void sendKeepaliveLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Takes a token for a handshake message from `src`; counts and logs a refusal.
  bool allowHandshake(const source& src, base::MonoTime now);
  void handleRespLocked(const wire::HandshakeResp& m, const source& src, base::MonoTime now)
      REQUIRES(mu_);
  // Makes s current; the current one becomes the previous, and the previous one stays as
  // Peer::older while it still receives. `answered`: s was made by answering the peer.
  void installSessionLocked(Peer& p, std::unique_ptr<session::Session> s, bool answered,
                            base::MonoTime now) REQUIRES(mu_);
  // Whether the current session is due for renewal: older than kRekeyAfter, or, made by
  // answering, than kRekeyAfter + rekey_spread_.
  bool rekeyDueLocked(const Peer& p, base::MonoTime now) const REQUIRES(mu_);
  // Drops Peer::older once nothing arrived on it for kRetiredQuiet.
  void retireOlderLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  void logSessionLocked(const Peer& p, bool rekeyed) REQUIRES(mu_);
  base::Tai64n tai64n() const;

  // manager_receive.cc
  void dispatchLocked(const wire::Message& m, const source& src, base::MonoTime now) REQUIRES(mu_);
  void handleDataLocked(uint32_t receiver_index, uint64_t counter,
                        std::span<const uint8_t> ciphertext, const source& src, base::MonoTime now)
      REQUIRES(mu_);
  void handleIPLocked(Peer& p, std::span<const uint8_t> packet, base::MonoTime now) REQUIRES(mu_);
  void receive(const source& src, std::span<const uint8_t> b) EXCLUDES(mu_);
  void recordMac1Drop();
  void recordReplayDropLocked(const Peer& p, base::MonoTime now) REQUIRES(mu_);
  void recordStaleIndexDropLocked(std::string_view name, uint32_t index, base::MonoTime now)
      REQUIRES(mu_);
  void logEveryLockedAt(base::Level level, const std::string& key, std::string_view msg,
                        std::initializer_list<base::Attr> attrs, base::MonoTime now) REQUIRES(mu_);
  void logEveryLocked(const std::string& key, std::string_view msg,
                      std::initializer_list<base::Attr> attrs, base::MonoTime now) REQUIRES(mu_);
  // Whether the line with key prefix + name may be logged now (at most once per kLogEvery; the
  // time is recorded when it may). The packet paths ask before they build the line's
  // attributes, and put the key together in log_key_: a drop throttled so formats and
  // allocates nothing.
  bool logTurnLocked(std::string_view prefix, std::string_view name, base::MonoTime now)
      REQUIRES(mu_);

  // manager_acl.cc
  bool aclAllowsLocked(std::span<const uint8_t> packet, const identity::PublicKey& peer,
                       base::MonoTime now) REQUIRES(mu_);
  void recordFlowLocked(std::span<const uint8_t> packet, const identity::PublicKey& peer,
                        base::MonoTime now) REQUIRES(mu_);
  void expireFlowsLocked(base::MonoTime now) REQUIRES(mu_);

  // manager_maintenance.cc
  void tickLocked(base::MonoTime now) REQUIRES(mu_);
  void retryHandshakeLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  void maintainSessionLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Whether any configured peer has a current session (relays and punches travel inside one).
  bool hasLivePeerLocked() const REQUIRES(mu_);

  // manager_status.cc
  std::vector<status::PeerStatus> snapshotLocked() const REQUIRES(mu_);
  status::PeerStatus peerStatusLocked(const Peer& p, base::MonoTime t) const REQUIRES(mu_);
  // Records a change of the peer's path, from (old_relay, old_link) to its current one, or of
  // its direct endpoint from old_ep, in its path history; nothing when neither changed.
  void notePathLocked(Peer& p, const Peer* old_relay, const Sender* old_link,
                      const base::AddrPort& old_ep, const char* reason, base::MonoTime now)
      REQUIRES(mu_);
  // The status's health word: "none" without a session, "quiet" when this node sent since the
  // last authenticated frame and that one is kQuietAfter old, else "ok".
  const char* healthLocked(const Peer& p, base::MonoTime now) const REQUIRES(mu_);

  // manager_streamlink.cc: the stream-link fallback.
  // Whether some peer has a current session with a frame received within kFallbackFreshness,
  // over any path.
  bool hasFreshPeerLocked(base::MonoTime now) const REQUIRES(mu_);
  // First step of the maintenance pass: with a dialer, after the start grace and with no fresh
  // session anywhere, starts dialAndHandshake for one peer with a tls_endpoint, no link and no
  // dial within kFallbackDialInterval.
  void maybeFallbackLocked(base::MonoTime now) REQUIRES(mu_);
  // The dial task: dials `address` without the lock, then makes the link the peer's path and
  // starts a handshake over it, unless the peer went, has a link or a fresh session meanwhile
  // (the new link is closed then).
  void dialAndHandshake(const std::string& address, const identity::PublicKey& key)
      EXCLUDES(mu_);
  // Maintenance step for a peer with a session on a stream link: an empty frame of the session
  // to its direct endpoints, at most once per kLinkProbeInterval.
  void probeDirectLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  void startTask(std::function<void()> task) EXCLUDES(tasks_mu_);
  void waitTasks() EXCLUDES(tasks_mu_);

  // --- control channel, endpoint learning and signed gossip ---

  // manager_control.cc: the dispatcher, observed endpoints, the advertised list.
  void handleControlLocked(const identity::PublicKey& from, std::span<const uint8_t> payload,
                           base::MonoTime now) REQUIRES(mu_);
  void handleObservedLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                            base::MonoTime now) REQUIRES(mu_);
  void addObservedLocked(const identity::PublicKey& from, const base::AddrPort& ep,
                         base::MonoTime now) REQUIRES(mu_);
  // Forgets the observed endpoints no peer reported for kObservedExpiry (maintenance pass).
  void expireObservedLocked(base::MonoTime now) REQUIRES(mu_);
  // Takes a removed peer's reports back: entries only it reported go.
  void forgetObservedLocked(const identity::PublicKey& key) REQUIRES(mu_);
  // The endpoints of a verified record or punch of `subject` that go into the endpoint table:
  // sendable (isSendableEndpoint) and none of this node's own (its mapped and observed
  // endpoints, and any address of its local endpoints).
  std::vector<base::AddrPort> usableAdvertisedLocked(std::span<const base::AddrPort> eps) const
      REQUIRES(mu_);
  // Public-scope observed endpoints, then private ones; within a scope the ones more peers report
  // first, then in the order first reported.
  std::vector<base::AddrPort> observedEndpointsLocked() const REQUIRES(mu_);
  // Mapped, then observed, then local endpoints, without invalid ones or repeats.
  // The node's local endpoints: the list the daemon handed over, or the test's function's.
  std::vector<base::AddrPort> localEndpointsLocked() const REQUIRES(mu_);
  std::vector<base::AddrPort> advertisedEndpointsLocked() const REQUIRES(mu_);
  // Tells a directly reached peer the endpoint its datagrams come from.
  void reportObservedLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // The prompt report: starts a new series when the peer's endpoint is not the one reported
  // last, and sends the report that is due unless the peer's signed record already lists it.
  // Called for every authenticated frame and by the maintenance pass.
  void promptReportLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Maintenance step: probes a path on which packets went out and nothing came back for
  // kProbeAfter.
  void probeQuietPathLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Counts (except an unconfigured subject) and logs a refused signed statement.
  void recordSigDropLocked(std::string_view reason, base::MonoTime now) REQUIRES(mu_);

  // manager_sigcheck.cc: signature checks outside the lock. A handler that finds a statement
  // worth checking (it would change something) takes a check from the sender's budget and queues
  // it with queueSigCheckLocked; the entry point that took the lock (receive) runs the queue
  // after releasing it (runSigChecks), takes the lock again and hands each result to the
  // statement's apply step, which checks the stamp again before it changes anything.
  struct sigCheck {
    identity::PublicKey from;  // the peer whose session carried the statement
    uint64_t message = 0;      // the control message it came in
    std::variant<discovery::SignedRecord, discovery::SignedPunch, discovery::Vouch> statement;
    bool valid = false;    // the signature checked out
    bool checked = false;  // it was checked (not dropped after a bad one in its message)
  };
  // The check itself; touches nothing of the manager, and never runs under its lock.
  bool verifySigCheck(const sigCheck& c) const EXCLUDES(mu_);
  // Takes one check from the budget of the peer `from` (counting and logging a refusal).
  bool takeSigCheckLocked(Peer& from, base::MonoTime now) REQUIRES(mu_);
  // A new control message begins: its statements share one number in the queue.
  void beginSigMessageLocked() REQUIRES(mu_) { sig_message_++; }
  void queueSigCheckLocked(const identity::PublicKey& from,
                           std::variant<discovery::SignedRecord, discovery::SignedPunch,
                                        discovery::Vouch> statement) REQUIRES(mu_);
  // Counts and logs n statements of the peer `from` dropped unchecked, over its budget.
  void recordUncheckedLocked(Peer& from, size_t n, base::MonoTime now) REQUIRES(mu_);
  // Checks what the handlers queued while the caller held the lock, then applies the results
  // under the lock. Nothing when the queue is empty.
  void runSigChecks() EXCLUDES(mu_);
  // Hands one result to its statement's apply step, or counts the refusal.
  void applySigCheckLocked(sigCheck& c, base::MonoTime now) REQUIRES(mu_);
  // The apply steps, under the lock, with the stamp checked again.
  void applyRecordLocked(const identity::PublicKey& from, discovery::SignedRecord& r,
                         base::MonoTime now) REQUIRES(mu_);
  void applyPunchLocked(discovery::SignedPunch& punch, base::MonoTime now) REQUIRES(mu_);
  void applyVouchLocked(const identity::PublicKey& from, discovery::Vouch& v, base::MonoTime now)
      REQUIRES(mu_);
  // The stamp check of a record, and the accounting of one that is no newer than the record held
  // (`held`): true when `r` may replace it.
  // The same for a punch against the last one accepted from its requester.
  bool punchIsNewLocked(const discovery::SignedPunch& punch, base::MonoTime now) REQUIRES(mu_);
  bool recordIsNewsLocked(const discovery::SignedRecord* held, const discovery::SignedRecord& r,
                          base::MonoTime now) REQUIRES(mu_);
  // Whether a vouch that passed the introducer and stamp checks would change anything: its
  // subject is a candidate it introduces or renames, or a configured peer still named by vouch
  // state. Vouches that change nothing are not checked (and leave nothing behind).
  bool vouchMattersLocked(const identity::PublicKey& from, const discovery::Vouch& v) const
      REQUIRES(mu_);
  // The stamp and cap checks of a vouch (logging the cap): true when it may be taken.
  bool vouchAdmissibleLocked(const identity::PublicKey& from, const discovery::Vouch& v,
                             base::MonoTime now) REQUIRES(mu_);

  // manager_gossip.cc
  void gossipIfDueLocked(base::MonoTime now) REQUIRES(mu_);
  void gossipLocked(base::MonoTime now) REQUIRES(mu_);
  std::optional<discovery::SignedRecord> buildOwnSignedRecordLocked(base::MonoTime now)
      REQUIRES(mu_);
  void handleGossipLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                          base::MonoTime now) REQUIRES(mu_);
  void requestPromptGossipLocked(base::MonoTime now) REQUIRES(mu_);
  // Sends every peer whose news is due what it has not had (records, vouches), and starts the
  // whole set for a peer whose session is new. Every pass.
  void sendNewsLocked(base::MonoTime now) REQUIRES(mu_);
  // The records and vouches `p` has not had, in batches of kGossipSendBudget.
  void sendNewsToLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // The peer has a session: when it is new (the peer had none at the last pass), the peer is
  // due the whole set.
  void noteLiveLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Forgets the news bookkeeping about `key` (reload removes it).
  void forgetGossipStateLocked(const identity::PublicKey& key) REQUIRES(mu_);
  void gossipStateNamingLocked(const identity::PublicKey& key, std::vector<std::string>& out) const
      REQUIRES(mu_);

  // manager_reload.cc
  // Forgets one peer and everything that names it: its indices (sessions current, previous, the
  // one before and awaiting confirmation, and its outstanding initiation), its map entries, its table
  // candidates, its flows, its signed record, its punch, relay, vouch and stream-link
  // bookkeeping; other peers relayed through it lose their relay. Its sessions are not
  // announced and its stream link is left to the daemon.
  void removePeerLocked(Peer& p) REQUIRES(mu_);

  // What the other mechanisms keep about one key, each forgotten by its own file when reload
  // removes the peer; each must leave nothing that names `key` behind.
  //   punch (manager_punch.cc): its last punch, punch request and punch stamp, its direct
  //     upgrade attempts, and every forwarded punch whose sender or target it is;
  //   relay (manager_relay.cc): its last relayed handshake, its relay limiter bucket, and every
  //     forwarded relay message whose sender or destination it is;
  //   vouch (manager_vouch.cc): its join-candidate entry, its place in every candidate's
  //     introducer set (a candidate left without introducers goes), and every vouch stamp whose
  //     introducer or subject it is. Reload also calls it for an added peer, which stops being a
  //     join candidate (a key that was no peer introduced nobody, so the rest finds nothing);
  //   stream link (manager_streamlink.cc): its last dial and its last direct probe.
  void forgetPunchStateLocked(const identity::PublicKey& key) REQUIRES(mu_);
  // Drops the throttle records whose 5 s have passed: they would throttle nothing.
  void expireRelayThrottleLocked(base::MonoTime now) REQUIRES(mu_);
  void forgetRelayStateLocked(const identity::PublicKey& key) REQUIRES(mu_);
  void forgetVouchStateLocked(const identity::PublicKey& key) REQUIRES(mu_);
  void forgetStreamLinkStateLocked(const identity::PublicKey& key) REQUIRES(mu_);
  // Names of the containers above that still hold something about `key` (StateNamingForTest).
  void punchStateNamingLocked(const identity::PublicKey& key, std::vector<std::string>& out) const
      REQUIRES(mu_);
  void relayStateNamingLocked(const identity::PublicKey& key, std::vector<std::string>& out) const
      REQUIRES(mu_);
  void vouchStateNamingLocked(const identity::PublicKey& key, std::vector<std::string>& out) const
      REQUIRES(mu_);
  void streamLinkStateNamingLocked(const identity::PublicKey& key,
                                   std::vector<std::string>& out) const REQUIRES(mu_);
  // Installs the relay rates of a reload: the relay limiter is replaced by a new one built from
  // them, every bucket empty.
  void setRelayRatesLocked(int64_t rate, int64_t rate_per_peer) REQUIRES(mu_);

  // manager_punch.cc: hole punching and direct upgrades.
  // Maintenance step for a peer without a session whose initiation is out: asks the connected
  // peers to pass a punch on to it, at most once per kPunchInterval.
  void requestPunchLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Maintenance step for a relayed peer: a handshake at its direct candidates and a punch, on
  // the kUpgradeBackoff schedule; a direct answer moves the peer off the relay.
  void upgradeRelayedLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Signs a punch with this node's observed endpoints and sends it, for `target`, to up to
  // kMaxPunchRecipients connected peers other than the target. Nothing without observed
  // endpoints.
  void broadcastPunchRelayLocked(const identity::PublicKey& target, base::MonoTime now)
      REQUIRES(mu_);

  // manager_relay.cc: relaying for others and being relayed.
  // Whether the peer needs relays or a new handshake: no session, relayed, or nothing received
  // for kStaleAfter (the negation of the fresh-direct condition).
  bool relayEligibleLocked(const Peer& p, base::MonoTime now) const REQUIRES(mu_);
  // Maintenance step: offers a relay-eligible peer's outstanding initiation through the relays
  // 1 s after it was made and then every 15 s.
  void escalateRelayLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // Sends the peer's last initiation in relay-forward messages to up to kMaxRelayRecipients
  // connected peers that are not relayed themselves; each is a possible relay.
  void broadcastRelayHandshakeLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // A new initiation for a peer with no direct endpoint, candidate or link: along its relay
  // when it is relayed, else to every possible relay at once. Nothing when no peer has a
  // session, and nothing while an initiation offered within kRelayOfferSpacing is out.
  void startRelayedHandshakeLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);
  // A session with `q` was just established: every peer without a session and without any
  // direct endpoint has its initiation offered through q (one made now if it had none), at
  // most once per kRelayOfferSpacing per peer.
  void offerThroughNewSessionLocked(Peer& q, base::MonoTime now) REQUIRES(mu_);
  // Whether the peer has nowhere to send an initiation but the relays.
  bool relayOnlyLocked(const Peer& p) const REQUIRES(mu_);
  // Seals the control message <ctype> <key> <msg> in the session with `via` and sends it along
  // via's path, in a buffer the manager reuses. False (nothing sent) when `via` has no session or
  // is relayed itself, or msg is over kMaxRelayMessage.
  bool sendRelayFrameLocked(Peer& via, uint8_t ctype, const identity::PublicKey& key,
                            std::span<const uint8_t> msg, base::MonoTime now) REQUIRES(mu_);
  // Maintenance step: a relayed peer from which nothing arrived for kStaleAfter has lost its
  // relay; its session stays and a new handshake starts, offered through the relays at once.
  void mendLostRelayLocked(Peer& p, base::MonoTime now) REQUIRES(mu_);

  // manager_punch.cc, manager_relay.cc, manager_vouch.cc: the other control messages.
  void handlePunchRelayLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                              base::MonoTime now) REQUIRES(mu_);
  void handlePunchRequestLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                                base::MonoTime now) REQUIRES(mu_);
  void handleRelayFwdLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                            base::MonoTime now) REQUIRES(mu_);
  void handleRelayDataLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                             base::MonoTime now) REQUIRES(mu_);
  void handleVouchLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                         base::MonoTime now) REQUIRES(mu_);

  // manager_vouch.cc: the vouch round (right after each gossip round) and the candidate state.
  void vouchLocked(base::MonoTime now) REQUIRES(mu_);
  // `subject` is a configured peer now: it stops being a candidate, and the stamps of vouches
  // about it are forgotten.
  void forgetCandidateLocked(const identity::PublicKey& subject) REQUIRES(mu_);

  struct relaySettings {
    bool relay = false;
    int64_t rate = 0;
    int64_t rate_per_peer = 0;
  };
  struct overlayHash {
    size_t operator()(const IPv6Bytes& a) const;
  };

  // Set by Create and never changed: read without the lock.
  const identity::PrivateKey priv_;
  const identity::PublicKey pub_;
  const crypto::Key psk_;
  const wire::MacKey mac_key_;
  const IPv6Bytes own_overlay_;
  const SendFunc send_fn_;
  const DeliverFunc deliver_;
  FrameSink* const frame_sink_;
  discovery::Table& table_;  // locks itself; called inside mu_
  const base::Clock clock_;
  const base::WallClock wall_clock_;
  const JitterFunc jitter_fn_;
  const IndexFunc index_fn_;
  base::Logger& log_;
  const base::Duration rekey_spread_;
  const bool prompt_reports_;
  const bool probe_quiet_paths_;
  const base::MonoTime started_;

  // mu_ is taken before any session's lock and the table's lock; it is never held while
  // dialling.
  mutable base::Mutex mu_;
  std::unordered_map<identity::PublicKey, std::unique_ptr<Peer>> peers_ GUARDED_BY(mu_);
  std::unordered_map<IPv6Bytes, Peer*, overlayHash> by_addr_ GUARDED_BY(mu_);
  // Every live local index: a peer's hs_index and the LocalIndex of its sess, prev, older and
  // next.
  std::unordered_map<uint32_t, Peer*> by_index_ GUARDED_BY(mu_);
  relaySettings relay_ GUARDED_BY(mu_);
  uint16_t listen_port_ GUARDED_BY(mu_) = 0;
  base::AddrPort mapped_ GUARDED_BY(mu_);
  DialFunc dial_fn_ GUARDED_BY(mu_);
  ServiceSet allowed_svcs_ GUARDED_BY(mu_);
  std::unordered_map<flowKey, base::MonoTime, flowKeyHash> conntrack_ GUARDED_BY(mu_);
  std::unordered_map<std::string, base::MonoTime> last_logged_ GUARDED_BY(mu_);
  std::string log_key_ GUARDED_BY(mu_);  // the key being looked up (logTurnLocked)

  uint64_t replay_drops_ GUARDED_BY(mu_) = 0;
  uint64_t stale_index_drops_ GUARDED_BY(mu_) = 0;
  uint64_t sig_drops_ GUARDED_BY(mu_) = 0;
  uint64_t relay_rate_drops_ GUARDED_BY(mu_) = 0;
  uint64_t relay_throttle_drops_ GUARDED_BY(mu_) = 0;
  uint64_t tun_no_peer_ GUARDED_BY(mu_) = 0;
  uint64_t sig_unchecked_drops_ GUARDED_BY(mu_) = 0;
  // Signature checks queued by the handlers of the message being received (runSigChecks), and
  // the number of the control message they came in.
  std::vector<sigCheck> sig_queue_ GUARDED_BY(mu_);
  uint64_t sig_message_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> sig_checks_{0};  // made outside the lock

  // Counted before the lock is taken (forged handshakes never reach it).
  std::atomic<uint64_t> mac1_drops_{0};
  // Handshake messages past mac1: the rate limit, its drops and the last time they were logged
  // (like last_mac_log_), and the number that went on to Diffie-Hellman. All without mu_.
  HandshakeLimiter hs_limiter_;
  std::atomic<uint64_t> handshake_rate_drops_{0};
  std::atomic<int64_t> last_rate_log_;
  std::atomic<uint64_t> handshake_crypto_{0};
  // Clock reading (nanoseconds since the clock's epoch) of the last bad-mac1 line, or
  // kNoMac1Log.
  static constexpr int64_t kNoMac1Log = INT64_MIN;
  std::atomic<int64_t> last_mac_log_;

  // --- control channel, endpoint learning and signed gossip ---
  // Set by Create and never changed: read without the lock, called with it held.
  const LocalEndpointsFunc local_endpoints_fn_;  // empty: local_eps_
  std::vector<base::AddrPort> local_eps_ GUARDED_BY(mu_);  // SetLocalEndpoints
  base::MonoTime last_address_change_ GUARDED_BY(mu_) = kNever;  // HostAddressesChanged
  const ControlFunc control_fn_;  // handleControlLocked
  // This node's endpoints as peers report them, in the order first reported; at most
  // kMaxObservedPerScope of each scope, at most one per reporting peer, family and scope;
  // forgotten kObservedExpiry after the last report.
  std::vector<observedEndpoint> observed_ GUARDED_BY(mu_);
  // The newest accepted record of every configured subject, and this node's own latest one.
  std::unordered_map<identity::PublicKey, discovery::SignedRecord> signed_records_
      GUARDED_BY(mu_);
  std::optional<base::MonoTime> last_gossip_ GUARDED_BY(mu_);      // none before the first round
  std::optional<base::MonoTime> force_gossip_at_ GUARDED_BY(mu_);  // an early round is due then
  // When the slow refresh last sent one peer the whole set; whether a record taken in since the
  // last round waits for it to be passed on (a new stamp only, or a member's news too often).
  base::MonoTime last_refresh_ GUARDED_BY(mu_) = kNever;
  bool news_deferred_ GUARDED_BY(mu_) = false;
  // News numbers: each record held and each own vouch gets the next one when it changes (a
  // deferred record keeps its old one until the next round), so what is new to a peer is what
  // numbers above its news_upto, and the bookkeeping is one entry per subject, not per subject
  // and peer. `from`: the peer that gave this node the record, which is not sent it back.
  uint64_t news_seq_ GUARDED_BY(mu_) = 0;
  struct heldNews {
    uint64_t seq = 0;
    identity::PublicKey from;
    bool deferred = false;
  };
  std::unordered_map<identity::PublicKey, heldNews> record_news_ GUARDED_BY(mu_);

  // --- vouches and join candidates ---
  struct candidate {
    // sanitizeName of the name its first introducer (still listed) gives it: a later introducer
    // cannot rename a candidate another one introduced.
    std::string name;
    identity::PublicKey subject;
    std::vector<identity::PublicKey> introducers;  // configured peers that vouched; no repeats
    std::vector<std::string> given;  // the name (as sent) each introducer gives it, in step
    base::Tai64n ts{};               // stamp of the latest accepted vouch
  };
  // Keyed by subject; never a configured peer or this node. Not stored on disk, never expire.
  std::unordered_map<identity::PublicKey, candidate> candidates_ GUARDED_BY(mu_);
  // The newest stamp accepted per (introducer, subject), grouped by introducer so that an
  // introducer's subject count (capped at kMaxSubjectsPerIntroducer) is the inner map's size.
  std::unordered_map<identity::PublicKey,
                     std::unordered_map<identity::PublicKey, base::Tai64n>>
      last_vouch_ts_ GUARDED_BY(mu_);
  // This node's signed vouches, one per configured peer, signed again only when the peer's name
  // changes: the same vouch goes to every peer that has not had it.
  struct ownVouch {
    discovery::Vouch v;
    uint64_t seq = 0;  // news number
  };
  std::unordered_map<identity::PublicKey, ownVouch> own_vouches_ GUARDED_BY(mu_);

  // --- hole punching (entries made on first use, removed only with a peer) ---
  // Requester: when a punch towards a peer was last requested, and when a direct upgrade of a
  // relayed peer was last attempted.
  std::unordered_map<identity::PublicKey, base::MonoTime> last_punch_ GUARDED_BY(mu_);
  // (The upgrade series: the last attempt, the step of kUpgradeBackoff it waits, and the
  // candidates it has tried, sorted.)
  struct upgradeSeries {
    base::MonoTime last = kNever;
    size_t step = 0;
    std::vector<base::AddrPort> tried;
  };
  std::unordered_map<identity::PublicKey, upgradeSeries> last_upgrade_ GUARDED_BY(mu_);
  // Common peer: when a punch from `from` to `target` was last forwarded.
  std::unordered_map<punchKey, base::MonoTime, punchKeyHash> punch_forwarded_ GUARDED_BY(mu_);
  // Target: the stamp of the newest punch accepted from a requester, and when a handshake was
  // last started in answer to that requester's punches.
  // (The signature with the stamp: the copies of one punch that several common peers pass on
  // are known as copies without a check.)
  struct heldPunch {
    base::Tai64n ts{};
    discovery::Signature sig{};
  };
  std::unordered_map<identity::PublicKey, heldPunch> last_punch_ts_ GUARDED_BY(mu_);
  std::unordered_map<identity::PublicKey, base::MonoTime> last_punch_req_ GUARDED_BY(mu_);

  // --- stream-link fallback (entries made on first use, removed only with a peer) ---
  // When the fallback last dialled a peer's tls_endpoint, and last probed the direct path of a
  // peer on a stream link.
  std::unordered_map<identity::PublicKey, base::MonoTime> last_dial_ GUARDED_BY(mu_);
  std::unordered_map<identity::PublicKey, base::MonoTime> last_probe_ GUARDED_BY(mu_);
  // Starts the dial tasks: Options::start_task, or empty for a counted thread of the manager's
  // own. Set by Create and never changed.
  const TaskFunc start_task_;
  // The manager's own threads still running; waitTasks waits for zero.
  base::Mutex tasks_mu_ ACQUIRED_AFTER(mu_);
  int tasks_running_ GUARDED_BY(tasks_mu_) = 0;
  std::condition_variable tasks_done_;  // waits on tasks_mu_.native()

  // --- relaying (map entries are made on first use and removed only with a peer) ---
  // The relay's rate limits, built from relay_'s rates.
  fairLimiter relay_limiter_ GUARDED_BY(mu_){0, 0};
  // When a non-data message with that key was last forwarded.
  std::unordered_map<relayKey, base::MonoTime, relayKeyHash> relay_forwarded_ GUARDED_BY(mu_);
  // When this node last broadcast its initiation for a peer through the relays.
  std::unordered_map<identity::PublicKey, base::MonoTime> last_relay_ GUARDED_BY(mu_);
  // The datagram of a TUN packet being sent (HandleTUN); reused, grown to the largest one.
  std::vector<uint8_t> seal_buf_ GUARDED_BY(mu_);
  // The datagram of a relay frame being sent; reused, so relaying allocates nothing per packet.
  std::vector<uint8_t> relay_buf_ GUARDED_BY(mu_);
  // The plaintexts of received data frames (handleDataLocked): open_bufs_[i] holds the frame
  // being opened at nesting level i (0 for a datagram or link frame, 1 for a data frame inside a
  // relay frame); open_depth_ is the number of levels open now. Reused for every frame.
  std::array<std::vector<uint8_t>, 2> open_bufs_ GUARDED_BY(mu_);
  size_t open_depth_ GUARDED_BY(mu_) = 0;
};

}  // namespace veln::peer
