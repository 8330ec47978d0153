/*
 * Carries out a self-update: it settles on a version, fetches the platform's archive with its
 * checksum list and signature, and installs only after the checks have passed. Run drives the
 * sequence and stops at the first step whose error it returns. One Client serves the release query
 * and the downloads, and a private temporary directory holds the fetched files. The version may
 * come from a server's answer, so it is checked before it becomes part of a URL or file name. The
 * signature check comes before the checksum list is used, and the checksum check before the
 * archive is unpacked.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "updater/verify.h"
#include "updater/version.h"

#ifndef VELN_DEFAULT_GITEA_BASE
// The build can define this macro itself, and that value then wins over this fallback.
#define VELN_DEFAULT_GITEA_BASE ""
#endif
#ifndef VELN_DEFAULT_REPO
#define VELN_DEFAULT_REPO ""
#endif
#ifndef VELN_DEFAULT_PUBKEY
#define VELN_DEFAULT_PUBKEY ""
#endif

namespace veln::updater {
namespace {

constexpr char kSums[] = "SHA256SUMS";
constexpr char kSignature[] = "SHA256SUMS.minisig";

// Drops the whole run of slashes, so "/tmp//" becomes "/tmp" and "/" becomes empty; callers add
// their own separator after it. The result points into the argument, whose storage must outlive
// it.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The decoder's message without its "[json.exception.parse_error.101] " tag.
std::string jsonReason(const std::exception& e) {
  std::string_view what = e.what();
  // The tag is cut only when both its start and the closing "] " are found; other text, such as a
  // message from another exception type, is returned whole.
  if (what.starts_with("[json.exception.")) {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// A fresh directory veln-update-XXXXXX under the system's temporary directory, removed with
// everything in it when this goes away.
class TempDir {
 public:
  static base::Result<TempDir> Create() {
    const char* env = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset. With TMPDIR="/" the trimmed base is empty
    // and the template becomes "/veln-update-XXXXXX".
    std::string base = env != nullptr && env[0] != '\0' ? env : "/tmp";
    std::string path = std::string(trimTrailingSlashes(base)) + "/veln-update-XXXXXX";
    // mkdtemp replaces the six X characters in place, so path holds the real name afterwards. It
    // creates the directory for the owner alone.
    if (::mkdtemp(path.data()) == nullptr) {
      return base::Fail(base::Error::FromErrno("mkdir " + path, errno));
    }
    return TempDir(std::move(path));
  }
  // Clearing the source's path marks it as owning nothing. Without that, the temporary that Create
  // moves into its Result would delete the new directory when destroyed.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor;
    // leftovers are then silently left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Loads the whole file into memory. An empty file sets the fail bit on text, not on in, so it
// yields an empty string rather than an error.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno("open " + path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail("read " + path + ": input/output error");
  return text.str();
}

}  // namespace

std::string_view DefaultBaseURL() { return VELN_DEFAULT_GITEA_BASE; }
std::string_view DefaultRepo() { return VELN_DEFAULT_REPO; }
std::string_view DefaultPubkey() { return VELN_DEFAULT_PUBKEY; }

// Fixed at compile time, and spelled as the archive names spell it. Values that tarballName does
// not accept, such as "freebsd", make the update end with its "unsupported OS" error.
std::string_view buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Version "1.4.0" on linux and amd64 gives "veln-1.4.0-linux-amd64.tar.gz". The version is
// inserted as it stands, so it must have passed checkVersion.
base::Result<std::string> tarballName(std::string_view version, std::string_view os,
                                      std::string_view arch) {
  if (os != "linux" && os != "darwin") {
    return base::Fail(
        base::StrCat("unsupported OS ", base::Quote(os), " (veln supports linux and darwin)"));
  }
  if (arch != "amd64" && arch != "arm64") {
    return base::Fail(base::StrCat("unsupported arch ", base::Quote(arch)));
  }
  return base::StrCat("veln-", version, "-", os, "-", arch, ".tar.gz");
}

base::Result<std::string> platformTarball(std::string_view version) {
  return tarballName(version, buildOS(), buildArch());
}

// The version becomes a URL segment and part of a local file name, so a slash must not get
// through, nor a bare "." or "..", which would be read as path steps. "v1.2.0-rc1" passes; "1.2/3"
// and the empty string fail.
base::Status checkVersion(std::string_view version) {
  bool ok = !version.empty() && version != "." && version != "..";
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 0x7f.
  for (char c : version) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' ||
                c == '~' || c == '-');
  }
  if (ok) return {};
  return base::Fail(base::StrCat("invalid release version ", base::Quote(version),
                                 " (want letters, digits and . _ + ~ - only)"));
}

std::string latestURL(std::string_view base_url, std::string_view repo) {
  return base::StrCat(trimTrailingSlashes(base_url), "/api/v1/repos/", repo, "/releases/latest");
}

std::string releaseDir(std::string_view base_url, std::string_view repo,
                       std::string_view version) {
  return base::StrCat(trimTrailingSlashes(base_url), "/", repo, "/releases/download/", version);
}

// Gives a non-empty tag or an error. A null document, an object without tag_name and a null or
// empty tag_name all end in the same "no tag_name" error, while {"tag_name":5} and [] are reported
// as type errors.
base::Result<std::string> decodeLatestRelease(std::string_view body) {
  nlohmann::json j;
  try {
    // One value from the front, as a stream decoder reads it; what follows is not looked at.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const std::exception& e) {
    return base::Fail(jsonReason(e));
  }
  std::string tag;
  if (j.is_object()) {
    auto it = j.find("tag_name");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_string()) {
        return base::Fail(base::StrCat("json: cannot decode ", it->type_name(),
                                       " into tag_name of type string"));
      }
      tag = it->get<std::string>();
    }
  } else if (!j.is_null()) {
    return base::Fail(
        base::StrCat("json: cannot decode ", j.type_name(), " into the release object"));
  }
  if (tag.empty()) return base::Fail("no tag_name in latest-release response");
  return tag;
}

// Collects the answer in memory, up to max_body bytes. A sink that returns false makes Get report
// the status without an error, so the status code and too_large have to be examined separately
// once the transfer itself has succeeded.
base::Result<std::string> resolveLatest(Client& client, std::string_view base_url,
                                        std::string_view repo, const std::string& token,
                                        uint64_t max_body) {
  const std::string url = latestURL(base_url, repo);
  std::string body;
  bool too_large = false;
  base::Result<long> status = client.Get(url, token, [&](long code, std::string_view chunk) {
    if (code != 200) return false;
    // Tested before appending, so body never grows past the limit: with a limit of 10 and 8 bytes
    // held, a 3-byte chunk is refused and a 2-byte one accepted.
    if (body.size() + chunk.size() > max_body) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!status) {
    return base::Fail(base::Wrap(
        "could not query latest release (private repo? set a token, or pass a version)",
        std::move(status.error())));
  }
  if (*status != 200) {
    return base::Fail(
        base::StrCat("could not query latest release: ", url, " returned HTTP ", *status));
  }
  if (too_large) {
    return base::Fail(
        base::StrCat("decoding latest-release response: response larger than ", max_body, " bytes"));
  }
  base::Result<std::string> tag = decodeLatestRelease(body);
  // Matches the exact text produced by decodeLatestRelease, so the two strings must be changed
  // together. That message goes out unwrapped because the response did decode; other failures get
  // the decoding prefix.
  if (!tag && tag.error().text() != "no tag_name in latest-release response") {
    return base::Fail(base::Wrap("decoding latest-release response", std::move(tag.error())));
  }
  return tag;
}

// Streams the body to dest without holding it in memory. The file is opened at the first chunk of
// a 200 answer, so an error page never creates or truncates it. A failure midway leaves a partial
// file, which the caller has to dispose of; Run does so through its TempDir.
base::Status download(Client& client, const std::string& url, const std::string& token,
                      const std::string& dest, uint64_t max_body) {
  int fd = -1;
  uint64_t written = 0;
  std::optional<base::Error> sink_error;
  auto openDest = [&]() -> bool {
    // O_NOFOLLOW makes the open fail if dest itself is a symbolic link, and O_TRUNC discards
    // earlier content.
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return true;
    sink_error = base::Error::FromErrno("open " + dest, errno);
    return false;
  };
  base::Result<long> status = client.Get(url, token, [&](long code, std::string_view chunk) {
    if (code != 200) return false;
    if (fd < 0 && !openDest()) return false;
    if (written + chunk.size() > max_body) {
      sink_error = base::Error(
          base::StrCat("downloading ", url, ": response larger than ", max_body, " bytes"));
      return false;
    }
    written += chunk.size();
    // write may take fewer bytes than offered, so the loop continues with the remainder, and a
    // call interrupted by a signal is repeated.
    while (!chunk.empty()) {
      const ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        sink_error = base::Wrap("writing " + dest, base::Error::FromErrno("write", errno));
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  });
  // Resetting fd makes a second call harmless. The result of close matters on success, since some
  // file systems report a failed write only then.
  auto closeDest = [&]() -> base::Status {
    if (fd < 0) return {};
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return base::Fail(base::Wrap("writing " + dest, base::Error::FromErrno("close", errno)));
    return {};
  };
  // Must come before the status checks: when the sink stops the transfer, Get still returns 200
  // without an error, and a truncated file would pass as complete.
  if (sink_error) {
    (void)closeDest();
    return base::Fail(std::move(*sink_error));
  }
  if (!status) {
    (void)closeDest();
    return base::Fail(base::Wrap("downloading " + url, std::move(status.error())));
  }
  if (*status != 200) {
    (void)closeDest();
    return base::Fail(base::StrCat("downloading ", url, ": server returned HTTP ", *status));
  }
  // With an empty body the sink may never have run, so the file is created here and a successful
  // download always leaves one.
  if (fd < 0 && !openDest()) return base::Fail(std::move(*sink_error));  // empty body
  return closeDest();
}

base::Status Run(std::ostream& out, const Options& opts, const System& sys) {
  const std::string base_url(opts.base_url.empty() ? DefaultBaseURL() : opts.base_url);
  const std::string repo(opts.repo.empty() ? DefaultRepo() : opts.repo);
  const std::string install_dir = opts.install_dir.empty() ? kDefaultInstallDir : opts.install_dir;
  if (base_url.empty()) {
    return base::Fail("no release server configured (set -gitea-base or VELN_GITEA_BASE)");
  }
  if (repo.empty()) {
    return base::Fail("no release repository configured (set -repo or VELN_REPO)");
  }

  base::Result<Client> client = Client::Create(sys.limits.timeout);
  if (!client) return base::Fail(std::move(client.error()));

  std::string version = opts.version;
  if (version.empty()) {
    out << "update: resolving latest release...\n" << std::flush;
    base::Result<std::string> latest =
        resolveLatest(*client, base_url, repo, opts.token, sys.limits.max_small);
    if (!latest) return base::Fail(std::move(latest.error()));
    version = *latest;
  }
  // Applies to a version given in the options as well as to a resolved tag, and precedes every use
  // of it in a path or URL.
  if (base::Status st = checkVersion(version); !st) return st;
  if (base::Status st = checkNotOlder(version, opts.installed_version, opts.allow_downgrade, out);
      !st) {
    return st;
  }
  base::Result<std::string> tarball = platformTarball(version);
  if (!tarball) return base::Fail(std::move(tarball.error()));
  out << "update: installing veln " << version << " (" << buildOS() << "/" << buildArch() << ")\n";

  // tmp must live until install has finished, because the archive is unpacked inside it. Each
  // return below removes the directory with all downloads.
  base::Result<TempDir> tmp = TempDir::Create();
  if (!tmp) return base::Fail(std::move(tmp.error()));
  const std::string& dir = tmp->path();
  const std::string rel = releaseDir(base_url, repo, version);

  out << "update: downloading " << *tarball << " + SHA256SUMS\n" << std::flush;
  base::Status st = download(*client, rel + "/" + *tarball, opts.token, dir + "/" + *tarball,
                             sys.limits.max_archive);
  if (!st) return st;
  st = download(*client, rel + "/" + kSums, opts.token, dir + "/" + kSums, sys.limits.max_small);
  if (!st) return st;
  // A failed signature download does not end the run here, whatever the reason; checkSignature
  // receives the outcome along with allow_unsigned and decides.
  const bool signature_present = download(*client, rel + "/" + kSignature, opts.token,
                                          dir + "/" + kSignature, sys.limits.max_small)
                                     .has_value();

  st = checkSignature(
      dir, opts.pubkey, opts.allow_unsigned, signature_present,
      [&sys](const std::string& d, const std::string& key) { return minisignVerify(d, key, sys); },
      out);
  if (!st) return st;

  // Read only after checkSignature has accepted the directory, so its digests are not used before
  // that.
  base::Result<std::string> sums_text = readFile(dir + "/" + kSums);
  if (!sums_text) return base::Fail(std::move(sums_text.error()));
  st = verifyChecksum(dir, *tarball, parseSHA256SUMS(*sums_text));
  if (!st) return base::Fail(base::Wrap("CHECKSUM MISMATCH", std::move(st.error())));
  out << "update: checksum OK\n" << std::flush;

  base::Result<std::string> exec_dir = extract(dir + "/" + *tarball, dir);
  if (!exec_dir) return base::Fail(std::move(exec_dir.error()));
  st = install(*exec_dir, install_dir, out, sys);
  if (!st) return st;
  // Comes last so that the service starts with the new files in place. An error from here does not
  // undo the installation.
  return restart(opts.service, out, sys);
}

}  // namespace veln::updater
