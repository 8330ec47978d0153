// The endpoint cache file: the last confirmed endpoint of every peer, kept across restarts so a
// restarted node can try them before gossip and hole punching have run again.
//
// The file is one JSON object mapping each key's text form (44 characters of base64) to an
// endpoint text ("203.0.113.5:7000", "[2001:db8::1]:7000", "[fe80::1%en0]:7000"). It is written
// with the members sorted bytewise by name, two-space indentation, no final line feed ("{}" when
// empty), mode 0600, and replaced atomically so a reader sees the old file or the new one whole.
//
// The functions keep no state and take no lock; the caller must not run two saves to the same
// path at the same time.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "discovery/table.h"

namespace veln::discovery {

// A missing file is an empty cache. A read error ("discovery: open <path>: permission denied")
// or a file that is not a JSON object of string members ("discovery: decode <path>: ...") is an
// error; JSON null counts as empty. Members whose name is not a key text or whose value is not a
// literal address with port (a host name, a null) are skipped silently.
base::Result<EndpointMap> LoadCache(const std::filesystem::path& path);

// Writes the cache atomically with mode 0600. On failure ("discovery: <step> <file>: <reason>")
// the old file stays as it was and no temporary file is left behind.
base::Status SaveCache(const std::filesystem::path& path, const EndpointMap& cache);

}  // namespace veln::discovery
