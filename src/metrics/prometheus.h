// The status snapshot in the Prometheus text exposition format (version 0.0.4), as served by
// velnd's metrics endpoint.
//
// Every family has HELP and TYPE lines and a veln_ name in snake case; counters end in _total.
// Node-wide drop counters carry no labels. Per-peer families carry peer="<name>"; the peer's
// state and path are gauges of their own (veln_peer_state{peer,state} is 1 for the current
// state and 0 for the other two, veln_peer_path{peer,path} is 1 for the path of an up peer), so
// a peer's traffic counters keep one series while its state and path change. No round-trip
// time is measured; the age of the current session (the last completed handshake) and of the
// last authenticated frame stand in for liveness. Families without samples are left out.
//
// Label values and HELP texts are escaped as the format asks (backslash, double quote in label
// values, line feed); bytes that are not valid UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "status/status.h"

namespace veln::metrics {

// The content type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The whole exposition: version goes to veln_node_info.
std::string Render(const status::Status& s, std::string_view version);

// A label value between its double quotes.
std::string EscapeLabelValue(std::string_view v);

}  // namespace veln::metrics
