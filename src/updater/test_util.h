// Test helpers of the updater: a gzip-compressed tar written with libarchive, and a small HTTP
// server on loopback whose answers a test writes by hand.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veln::updater::testutil {

// The order of the fields matters: File fills them by position.
struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name{};
  Kind kind = kFile;
  int mode = 0755;
  std::string content{};  // file content, or the link target
};

// The defaults describe a small runnable script, so a test names only what it cares about.
inline Entry File(std::string name, std::string content = "#!/bin/sh\necho ok\n",
                  int mode = 0755) {
  return {std::move(name), Entry::kFile, mode, std::move(content)};
}

// Writes entries, in order, as a gzip-compressed tar (pax format) to path.
inline void WriteTarGz(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // ASSERT needs a function that returns void, and it leaves only WriteTarGz. A calling test goes
  // on unless it checks for the failure itself.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size is part of the tar header, so it must be set before archive_write_header.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case Entry::kHardlink:
        // A hard link is a regular entry with a link target. It has no size and no data of its
        // own; content holds the name of the entry it links to.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    // Data follows the header for non-empty files only. For links, content is already in the
    // header as the target and must not be written again.
    if (e.kind == Entry::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes gzip, so the file is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
}

// A file that cannot be opened gives "", the same as an empty one.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An HTTP/1.1 answer with a body; the connection closes after it.
inline std::string Response(int status, const std::string& body,
                            const std::string& extra_headers = "") {
  // Each extra header must bring its own "\r\n", as in "Location: /ok\r\n"; the blank line that
  // ends the headers is added here. Content-Length is computed from body, so the two agree.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

struct Request {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Answers every request on 127.0.0.1 with what the handler returns (raw bytes), one request per
// connection, on a thread of its own.
class HttpServer {
 public:
  using Handler = std::function<std::string(const Request&)>;

  // Port 0 lets the system pick a free port, which getsockname then reads back, so servers can run
  // side by side. The socket listens before the constructor returns, so a client may connect at
  // once: it waits in the queue until loop accepts it.
  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, in the body and not the initialiser list, because the thread uses mu_ and
    // requests_, which are declared after thread_.
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpServer() {
    // join waits for a poll of at most 50 ms or for the request being served. The socket is closed
    // only after that, so loop never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as the server thread may be adding a request meanwhile.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout makes the loop look at stop_ again even when no client comes.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Served on this same thread, so a slow handler holds up later connections. serve may return
      // early at several points; the close after it covers them all.
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    // The headers may arrive in pieces, so reading goes on until the blank line. A client that
    // hangs up before that is neither recorded nor answered.
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Request req;
    const size_t sp1 = in.find(' ');
    const size_t sp2 = in.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4, "/a".
    req.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = in.find("\r\n") + 2;
    for (;;) {
      const size_t end = in.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      const std::string line = in.substr(pos, end - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Skips the blanks after the colon: "Authorization: token s3cret" is stored as
      // "authorization" with "token s3cret". A repeated name keeps its last value.
      req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = end + 2;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer is sent, so a test that has its answer also finds the request
      // in Requests(). The lock ends before the handler runs, so a sleeping handler does not block
      // that call.
      requests_.push_back(req);
    }
    const std::string out = handler_(req);
    for (size_t off = 0; off < out.size();) {
      // A client may close early, for example at its size limit. MSG_NOSIGNAL turns that into an
      // error return where SIGPIPE would by default end the test process.
      const ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace veln::updater::testutil
