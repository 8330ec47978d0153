// The JSON values behind status.h, for code that builds or reads whole replies (the control
// server and client). Everything else should use the text functions of status.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "status/status.h"

namespace veln::status {

nlohmann::ordered_json ToJson(const NodeStatus& n);
nlohmann::ordered_json ToJson(const PeerStatus& p);
nlohmann::ordered_json ToJson(const Status& s);
nlohmann::ordered_json ToJson(const CandidateStatus& c);
nlohmann::ordered_json ToJson(const std::vector<CandidateStatus>& list);

nlohmann::ordered_json ToJson(const PeerDetail& d);
nlohmann::ordered_json ToJson(const NatReport& r);

base::Result<PeerDetail> PeerDetailFromJson(const nlohmann::ordered_json& j);
base::Result<NatReport> NatReportFromJson(const nlohmann::ordered_json& j);
base::Result<Status> StatusFromJson(const nlohmann::ordered_json& j);
base::Result<std::vector<CandidateStatus>> CandidatesFromJson(const nlohmann::ordered_json& j);

// One line of JSON text without a line feed: keys in insertion order, <, > and & inside strings
// written as \u003c, \u003e and \u0026, invalid UTF-8 replaced by U+FFFD. Never throws.
std::string Dump(const nlohmann::ordered_json& j);

// Parses one JSON text (surrounding white space allowed, nothing else after the value).
// Error: "invalid JSON: <parser's reason>". Never throws.
base::Result<nlohmann::ordered_json> Parse(std::string_view text);

}  // namespace veln::status
