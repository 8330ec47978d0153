// The updater's HTTP client: one libcurl handle for every request of an update run, so
// connections to the release server are reused.
//
// Each request has a total time limit (connection, headers and body together). Redirects are
// followed, at most 10 of them, and only to http and https addresses; an Authorization header
// given for a request is not sent on to another host after a redirect.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veln::updater {

class Client {
 public:
  // Called with the status code of the final response and each piece of its body, in order.
  // Returning false stops the transfer; Get then returns the status without an error.
  using BodySink = std::function<bool(long status, std::string_view chunk)>;

  static base::Result<Client> Create(std::chrono::milliseconds timeout);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET url, with "Authorization: token <token>" when token is not empty. Returns the status
  // code of the final response (after redirects). The error of a failed transfer is the
  // transport's reason ("operation timed out after 2001 milliseconds with 0 bytes received",
  // "maximum (10) redirects followed").
  base::Result<long> Get(const std::string& url, const std::string& token, const BodySink& sink);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> h, std::chrono::milliseconds timeout);
  std::unique_ptr<Handle> h_;
  std::chrono::milliseconds timeout_;
};

}  // namespace veln::updater
