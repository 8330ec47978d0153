// The control socket protocol between velnd and velnctl.
//
// One request per connection: the client sends a request word and a line feed; the server
// answers with exactly one JSON value and a line feed and closes the connection.
//
//   "status\n"      -> the status snapshot (status::Status)
//   "candidates\n"  -> the join-candidate list (array of status::CandidateStatus)
//   "reload\n"      -> {"ok":true,"summary":"..."} or {"error":"...","ok":false}
//   "peer NAME\n"   -> the peer in detail (status::PeerDetail), or
//                     {"error":"no peer named \"NAME\""}
//   "nat\n"         -> this node's endpoints as peers see them (status::NatReport)
//   anything else   -> {"error":"unknown request"}
//
// A caller the server does not trust gets {"error":"access denied"} whatever it asked.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veln::control {

// Where velnd listens and velnctl connects unless told otherwise (the service unit in
// packaging/systemd names the same path; macOS keeps /run under /var). Its directory is
// writable by root alone (the daemon creates it with mode 0755 when missing; the unit's runtime
// directory belongs to the service account), so no other local user can put a socket or a file
// in the daemon's place.
#ifdef __APPLE__
inline constexpr std::string_view kDefaultPath = "/var/run/veln/velnd.sock";
#else
inline constexpr std::string_view kDefaultPath = "/run/veln/velnd.sock";
#endif
// The environment variable that gives velnctl another default socket path.
inline constexpr char kPathEnv[] = "VELN_CONTROL";

inline constexpr std::string_view kRequestStatus = "status";
inline constexpr std::string_view kRequestCandidates = "candidates";
inline constexpr std::string_view kRequestReload = "reload";
inline constexpr std::string_view kRequestNat = "nat";
// "peer", one blank, then the peer's name (PeerRequest).
inline constexpr std::string_view kRequestPeer = "peer";

// The server waits this long for the request line before giving up on a client.
inline constexpr auto kRequestTimeout = std::chrono::seconds(2);
// A reply that cannot be written within this time is abandoned (slow or stuck reader).
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
// The client's single deadline for the whole exchange.
inline constexpr auto kClientTimeout = std::chrono::seconds(30);

// The fixed reply objects.
nlohmann::ordered_json AccessDeniedReply();       // {"error":"access denied"}
nlohmann::ordered_json UnknownRequestReply();     // {"error":"unknown request"}
nlohmann::ordered_json ReloadUnsupportedReply();  // {"error":"reload not supported","ok":false}
// {"error":<text>,"ok":false} on failure, {"ok":true,"summary":<text>} on success.
nlohmann::ordered_json ReloadReplyJson(const base::Result<std::string>& result);

// {"error":"no peer named %q"}.
nlohmann::ordered_json NoSuchPeerReply(std::string_view name);

// The request for one peer: "peer " followed by a name of 1 to 255 bytes holding no white space
// or control character. The name, or nullopt for any other word ("peer" alone, two blanks, a
// name with a tab, ...).
std::optional<std::string_view> PeerRequest(std::string_view word);
// The request word that asks for the peer `name`.
std::string PeerRequestWord(std::string_view name);

// The reload reply as the client reads it: absent members read as false or empty.
struct ReloadReply {
  bool ok = false;
  std::string summary{};
  std::string error{};
};
// Errors: "control: reload reply must be an object", "control: \"ok\" must be a boolean",
// "control: \"summary\" must be a string", "control: \"error\" must be a string".
base::Result<ReloadReply> ReloadReplyFromJson(const nlohmann::ordered_json& j);

// The text of the "error" member when the reply is an object that has one (a string member;
// any other JSON value is given in its JSON text). nullopt for every other reply.
std::optional<std::string> ReplyError(const nlohmann::ordered_json& reply);

// The request word in a received line: the line without leading and trailing white space
// (ASCII and Unicode spaces).
std::string_view RequestWord(std::string_view line);

}  // namespace veln::control
