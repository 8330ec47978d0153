#include "control/client.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "control/peercred.h"
#include "control/protocol.h"
#include "control/socket_io.h"
#include "status/json.h"

namespace veln::control {
namespace {

// Larger than any status a node of a few hundred peers produces; keeps a hostile or broken
// server from filling memory.
constexpr size_t kMaxReply = 16 * 1024 * 1024;

// True when only `owner` (or root) can have put a socket into the directory of path.
bool ownedPrivateDirectory(const std::string& path, uid_t owner) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return false;
  std::filesystem::path p(real);
  ::free(real);

  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // Every directory above must be out of reach of other users too, or one of them could swap
  // the private directory for a look-alike. A sticky directory (/tmp) lets no one rename
  // another user's entries.
  while (p.has_relative_path()) {
    p = p.parent_path();
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != owner) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

base::Result<UniqueFd> dialControl(const std::string& path, Deadline deadline) {
  auto addr = UnixAddr(path);
  if (!addr) return base::FailWrap(base::StrCat("control: connect ", path), addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) {
    return std::unexpected(base::Error::FromErrno(base::StrCat("control: socket ", path), errno));
  }
  // A unix socket connects at once or fails, except that a full listen queue makes connect
  // wait (the daemon serves one client at a time); the send timeout bounds that wait.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1'000'000),
             .tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(base::Error::FromErrno(base::StrCat("control: connect ", path), errno));
  }
  if (auto st = PrepareSocket(fd.get()); !st) {
    return base::FailWrap(base::StrCat("control: connect ", path), st.error());
  }
  auto uid = PeerUID(fd.get());
  if (!uid) return base::FailWrap(base::StrCat("control: connect ", path), uid.error());
  if (auto st = CheckServer(path, *uid, ::getuid()); !st) return std::unexpected(st.error());
  return fd;
}

}  // namespace

std::string DefaultPath(const char* env_value) {
  if (env_value != nullptr && *env_value != '\0') return env_value;
  return std::string(kDefaultPath);
}

base::Status CheckServer(const std::string& path, uid_t server_uid, uid_t caller_uid) {
  if (server_uid == 0 || server_uid == caller_uid) return {};
  if (caller_uid == 0 && ownedPrivateDirectory(path, server_uid)) return {};
  return base::Fail(base::StrCat("control: refusing ", path, ": served by user id ",
                                 static_cast<uint64_t>(server_uid), ", not by root or by user id ",
                                 static_cast<uint64_t>(caller_uid)));
}

base::Result<nlohmann::ordered_json> Call(const std::string& path, std::string_view word) {
  const Deadline deadline = std::chrono::steady_clock::now() + kClientTimeout;
  auto fd = dialControl(path, deadline);
  if (!fd) return std::unexpected(fd.error());

  std::string request(word);
  request.push_back('\n');
  // A daemon that refuses the caller answers without reading the request and may have closed
  // its end before the write: the write then fails, but the reply is waiting to be read.
  auto written = WriteAll(fd->get(), request, deadline, /*wake_fd=*/-1);

  // The server writes one line and closes; stop at the line feed or the end of the stream.
  std::string text;
  std::array<char, 4096> buf;
  auto writeError = [&] {
    return base::FailWrap(base::StrCat("control: write ", path), written.error());
  };
  for (;;) {
    auto n = ReadSome(fd->get(), buf, deadline, /*wake_fd=*/-1);
    if (!n && !written) return writeError();
    if (!n) return base::FailWrap(base::StrCat("control: read ", path), n.error());
    if (*n == 0) break;
    std::string_view got(buf.data(), *n);
    size_t nl = got.find('\n');
    text.append(got.substr(0, nl));
    if (nl != std::string_view::npos) break;
    if (text.size() > kMaxReply) {
      return base::Fail(base::StrCat("control: read ", path, ": reply too long"));
    }
  }
  if (!written && text.empty()) return writeError();
  if (text.find_first_not_of(" \t\r") == std::string::npos) {
    return base::Fail(base::StrCat("control: read ", path, ": connection closed without a reply"));
  }
  auto j = status::Parse(text);
  if (!j && !written) return writeError();
  if (!j) return base::FailWrap(base::StrCat("control: read ", path), j.error());
  return std::move(*j);
}

base::Result<status::Status> Status(const std::string& path) {
  auto reply = Call(path, kRequestStatus);
  if (!reply) return std::unexpected(reply.error());
  if (auto err = ReplyError(*reply)) return base::Fail(*err);
  return status::StatusFromJson(*reply);
}

base::Result<std::vector<status::CandidateStatus>> Candidates(const std::string& path) {
  auto reply = Call(path, kRequestCandidates);
  if (!reply) return std::unexpected(reply.error());
  if (auto err = ReplyError(*reply)) return base::Fail(*err);
  return status::CandidatesFromJson(*reply);
}

base::Result<status::PeerDetail> PeerDetail(const std::string& path, std::string_view name) {
  auto reply = Call(path, PeerRequestWord(name));
  if (!reply) return std::unexpected(reply.error());
  if (auto err = ReplyError(*reply)) return base::Fail(*err);
  return status::PeerDetailFromJson(*reply);
}

base::Result<status::NatReport> NatReport(const std::string& path) {
  auto reply = Call(path, kRequestNat);
  if (!reply) return std::unexpected(reply.error());
  if (auto err = ReplyError(*reply)) return base::Fail(*err);
  return status::NatReportFromJson(*reply);
}

base::Result<std::string> Reload(const std::string& path) {
  auto reply = Call(path, kRequestReload);
  if (!reply) return std::unexpected(reply.error());
  auto r = ReloadReplyFromJson(*reply);
  if (!r) return std::unexpected(r.error());
  if (!r->ok) return base::Fail(r->error);
  return r->summary;
}

}  // namespace veln::control
