// Self-update: downloads a release of velnd and velnctl from the release server (a Gitea
// instance), checks it and installs both executables.
//
// A release is trusted only after two checks: SHA256SUMS carries a valid minisign signature by
// the configured public key (unless the operator explicitly allows unsigned releases), and the
// archive matches its SHA-256 line in that list. The archive is unpacked under path-safety rules
// into a private temporary directory, both executables are staged next to their targets and
// renamed into place (velnd first), or installed with `sudo install` when the directory is not
// writable. Every check happens before anything in the installation directory changes.
//
// Server layout, for a version V:
//   <base>/api/v1/repos/<owner/name>/releases/latest            {"tag_name": V, ...}
//   <base>/<owner/name>/releases/download/V/veln-V-<os>-<arch>.tar.gz
//   <base>/<owner/name>/releases/download/V/SHA256SUMS
//   <base>/<owner/name>/releases/download/V/SHA256SUMS.minisig
//
// A release older than the installed version is refused unless the operator allows a
// downgrade; the same version is installed again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/subprocess.h"
#include "updater/http.h"

namespace veln::updater {

// The deployment defaults this build was configured with; each may be empty.
std::string_view DefaultBaseURL();
std::string_view DefaultRepo();
std::string_view DefaultPubkey();
inline constexpr char kDefaultInstallDir[] = "/usr/local/bin";

// One update run.
struct Options {
  std::string version{};      // empty: the latest release
  std::string base_url{};     // empty: DefaultBaseURL()
  std::string repo{};         // owner/name; empty: DefaultRepo()
  std::string install_dir{};  // empty: kDefaultInstallDir
  std::string pubkey{};       // minisign public key; empty: no signature check
  std::string token{};        // API token for a private repository; may be empty
  std::string service{};      // systemd unit to restart; empty: print how to restart
  // A release without a signature is installed (after a warning). A signature that is present
  // is still checked whenever a key is known.
  bool allow_unsigned = false;
  // A release older than installed_version is installed too (see version.h).
  bool allow_downgrade = false;
  std::string installed_version = VELN_VERSION;  // the version of this build
};

// Size limits of what the server sends; a larger answer fails the request.
struct Limits {
  std::chrono::milliseconds timeout = std::chrono::minutes(10);  // per request, all of it
  uint64_t max_archive = uint64_t{1} << 30;
  uint64_t max_small = uint64_t{1} << 20;  // latest-release answer, SHA256SUMS, signature
};

// What a run reaches outside the process besides HTTP; tests replace parts of it.
struct System {
  std::function<base::ProcessResult(const base::ProcessSpec&)> run = base::RunProcess;
  std::function<base::Result<std::string>(std::string_view)> look_path = base::LookPath;
  std::function<bool(const std::string& dir)> writable;  // unset: try creating a file there
  Limits limits;
};

// The whole update, progress lines on out. The temporary directory is removed on every path.
base::Status Run(std::ostream& out, const Options& opts, const System& sys = {});

// --- The steps, for tests. ---

// "veln-<version>-<os>-<arch>.tar.gz". Errors: "unsupported OS %q (veln supports linux and
// darwin)", "unsupported arch %q".
base::Result<std::string> tarballName(std::string_view version, std::string_view os,
                                      std::string_view arch);
// The running build's operating system and processor ("linux", "amd64").
std::string_view buildOS();
std::string_view buildArch();
base::Result<std::string> platformTarball(std::string_view version);

// A version text must be usable as one path element of an address and of a file name: letters,
// digits and . _ + ~ - only, and not "." or "..".
base::Status checkVersion(std::string_view version);

// The latest-release API address and the release directory, base URL without trailing slashes.
std::string latestURL(std::string_view base_url, std::string_view repo);
std::string releaseDir(std::string_view base_url, std::string_view repo, std::string_view version);

// tag_name of one JSON value at the start of body (the rest is ignored). Errors: the decoder's
// reason; "no tag_name in latest-release response" for an empty or missing tag.
base::Result<std::string> decodeLatestRelease(std::string_view body);

base::Result<std::string> resolveLatest(Client& client, std::string_view base_url,
                                        std::string_view repo, const std::string& token,
                                        uint64_t max_body);
base::Status download(Client& client, const std::string& url, const std::string& token,
                      const std::string& dest, uint64_t max_body);

// Path-safety cleaning of an archive entry name: "." and ".." components collapsed, repeated
// slashes folded, as a path would be lexically. "a/../b" -> "b", "a/../../x" -> "../x".
std::string cleanPath(std::string_view name);

// Unpacks a gzip-compressed tar into destination and returns the directory that holds velnd
// and velnctl. Only regular files and directories are created; names that clean to a path
// starting with ".." or "/" fail the whole extraction.
base::Result<std::string> extract(const std::string& archive, const std::string& destination);

// Installs velnd and velnctl from source into dir and prints the installed velnd's version.
base::Status install(const std::string& source, const std::string& dir, std::ostream& out,
                     const System& sys);
bool writable(const std::string& dir);

// Restarts the systemd unit through sudo, or prints how to restart when unit is empty.
base::Status restart(const std::string& unit, std::ostream& out, const System& sys);

}  // namespace veln::updater
