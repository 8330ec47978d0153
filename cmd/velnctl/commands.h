// The velnctl commands. Each cmd* function takes the arguments after its command word and the
// process streams and returns the exit status (see cli.h); the run* functions return the
// command's error instead, for the commands whose errors go through fatalUsage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/velnctl/cli.h"
#include "config/config.h"
#include "status/status.h"
#include "updater/updater.h"

namespace veln::velnctl {

// show [-config veln.toml]: the identity block and the peer stanza of the configuration.
int cmdShow(std::span<const std::string> args, const Streams& io);

// Writes the identity block ("name:", "public key:", "overlay addr:") and the [[peers]]
// stanza another operator pastes into their configuration. Fails when the configuration's
// private key is unusable or out cannot be written.
base::Status showTo(std::ostream& out, const config::Config& cfg);

// init: writes the configuration of a new node (a new network, or joining one).
CmdStatus runInit(std::span<const std::string> args, const Streams& io);
int cmdInit(std::span<const std::string> args, const Streams& io);

// invite -endpoint ip:port [-config veln.toml]: prints an invitation for a new node.
CmdStatus runInvite(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int cmdInvite(std::span<const std::string> args, const Streams& io);

// status [-json] [-control path] and reload [-control path]: the daemon's snapshot, and a
// request to reload its configuration (status.cc).
int cmdStatus(std::span<const std::string> args, const Streams& io);
int cmdReload(std::span<const std::string> args, const Streams& io);
inline constexpr char kControlFlagHelp[] =
    "velnd control socket path (VELN_CONTROL sets the default)";

// The cells of the status table (status.cc): "-" for empty; an age as 45s, 1m30s, 27h46m40s
// ("-" for 0); packets/bytes ("-" for no packet); "tx:%d rx:%d" with " acl:%d" and " mtu:%d"
// when not 0 ("-" when all are 0).
std::string fmtDash(const std::string& s);
std::string fmtAge(std::chrono::nanoseconds age);
std::string fmtTraffic(uint64_t packets, uint64_t bytes);
std::string fmtDrops(uint64_t tx, uint64_t rx, uint64_t acl, uint64_t clamped);

// The diagnostics (diag.cc). status NAME [-json]: one peer in detail; status -nat [-json]: this
// node's endpoints as peers see them, with the reading of its NAT. Exit status 1 when the
// daemon cannot be reached or has no such peer.
int statusPeer(const std::string& control, const std::string& name, bool json, const Streams& io);
int statusNat(const std::string& control, bool json, const Streams& io);
void printPeerDetail(std::ostream& out, const status::PeerDetail& d);
void printNatReport(std::ostream& out, const status::NatReport& r);
// ping [-c N] [-i SEC] [-control path] NAME: ICMPv6 echo requests to the peer's overlay
// address, each reply with its round trip and the peer's path, and a line when the path
// changes. Exit status 0 when a reply came, 1 when none did, 2 on wrong use.
int cmdPing(std::span<const std::string> args, const Streams& io);

// peers ls [-control path], peers add [-fingerprint key|overlay] [-config veln.toml]
// [-control path] <name>, peers rm [-config veln.toml] [-control path] <name>: the join
// candidates, approving one, removing a configured peer (peers.cc).
int cmdPeersLs(std::span<const std::string> args, const Streams& io);
int cmdPeersAdd(std::span<const std::string> args, const Streams& io);
int cmdPeersRm(std::span<const std::string> args, const Streams& io);

// The one candidate named exactly `name` (and, when fingerprint is not empty, whose key text or
// else overlay address text equals it). Errors: "no candidate named %s (try: velnctl peers
// ls)", "fingerprint does not match candidate %s", "multiple candidates named %s (key, key);
// disambiguate with -fingerprint <pubkey|overlay>".
base::Result<status::CandidateStatus> selectCandidate(
    const std::vector<status::CandidateStatus>& list, std::string_view name,
    std::string_view fingerprint);
// Appends a peer with only name, key and the given endpoints (none for a candidate) to the
// configuration at path and saves it atomically (owner, group and mode 0600 kept). Load's and
// Validate's errors unchanged, "peer %q is already configured", "a peer with this pubkey is already
// configured (as %q)". Nothing is written on failure.
base::Status addPeerToConfig(const std::string& path, const std::string& name,
                             const std::string& key,
                             const std::vector<std::string>& endpoints = {});
// Removes the first peer named exactly `name`, keeping the order of the others, and saves.
// Errors: Load's unchanged, "no configured peer named %q".
base::Status removePeerFromConfig(const std::string& path, const std::string& name);

// hosts [-config veln.toml] [-write] [-file /etc/hosts]: a hosts-file line ("<overlay>\t<name>.veln")
// for the node and each configured peer, printed, or with -write put between the two marker
// lines of the file (replacing what the markers held before; appended when absent), atomically
// and keeping the file's mode (hosts.cc).
int cmdHosts(std::span<const std::string> args, const Streams& io);
inline constexpr std::string_view kHostsDomain = "veln";
inline constexpr std::string_view kHostsBegin = "# BEGIN veln names (velnctl hosts -write)";
inline constexpr std::string_view kHostsEnd = "# END veln names";
// The lines for the configuration's node and peers, in configuration order. Errors: the
// identity's or a peer key's.
base::Result<std::string> hostsLines(const config::Config& cfg);
// file with the marked block replaced by (or, without markers, extended with) the block of
// lines; every other line is kept as it is.
std::string replaceHostsBlock(std::string_view file, std::string_view lines);

// update [version] [-gitea-base url] [-repo owner/name] [-install-dir dir] [-pubkey key]
// [-allow-unsigned] [-service unit] [-token token]: installs a release (update.cc). Every
// failure, a flag error included, ends with "error: ..." and exit status 1.
int cmdUpdate(std::span<const std::string> args, const Streams& io);

// The value of an environment variable, empty when unset.
using Getenv = std::function<std::string(const char* name)>;
// The update options from the flags, the environment and the defaults. Flag errors are
// printed to err with the listing and returned; -h prints the command's help on help_out when
// given (else the listing on err) and returns ErrHelp. More than one positional argument is an
// error.
base::Result<updater::Options> resolveUpdateOptions(std::span<const std::string> args,
                                                    const Getenv& getenv, std::ostream& err,
                                                    std::ostream* help_out = nullptr);

}  // namespace veln::velnctl
