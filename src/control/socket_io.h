// Stream socket plumbing shared by the control server and client, and by the metrics endpoint
// (whose sockets are TCP): an owning descriptor, deadline-bounded reads and writes, and the
// socket address of a unix socket path.
//
// Every wait can also be cut short by a wake descriptor (the read end of a pipe that the server's
// Close makes readable); pass -1 when there is none.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace veln::control {

using Deadline = std::chrono::steady_clock::time_point;

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (if any); returns close's errno or 0.
  int Reset();

 private:
  int fd_ = -1;
};

// Errors of the deadline-bounded operations.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline constexpr std::string_view kClosedText = "use of closed connection";

// Marks fd non-blocking and close-on-exec and, where the platform has it, keeps writes to a
// closed peer from raising SIGPIPE.
base::Status PrepareSocket(int fd);

// Reads what is available into buf, waiting until the deadline. Returns 0 at end of stream.
// Errors: kTimeoutText, kClosedText (wake_fd became readable), or the system's error.
base::Result<size_t> ReadSome(int fd, std::span<char> buf, Deadline deadline, int wake_fd);

// Writes all of data before the deadline. Errors as for ReadSome.
base::Status WriteAll(int fd, std::string_view data, Deadline deadline, int wake_fd);

// The address of a unix socket at path. Error: "socket path too long" or "empty socket path".
base::Result<std::pair<sockaddr_un, socklen_t>> UnixAddr(const std::string& path);

}  // namespace veln::control
