// The HTTP side of an update against a local server: status codes, the token header,
// redirects, time and size limits, and what download leaves on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"
#include "updater/test_util.h"
#include "updater/updater.h"

namespace veln::updater {
namespace {

namespace fs = std::filesystem;
using testutil::HttpServer;
using testutil::Request;
using testutil::Response;

// 1 << 20 is 1048576, the number the oversized-answer case expects in its error text.
constexpr uint64_t kMax = 1 << 20;

// The default of 20 seconds is far above what a loopback answer takes, so only a test that passes
// a shorter limit should meet a timeout.
Client newClient(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  base::Result<Client> c = Client::Create(timeout);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(ResolveLatestTest, AnswersAndTheirErrors) {
  std::string body;
  int status = 200;
  // The handler captures status and body by reference, so a single server serves the whole table:
  // each round of the loop sets both before it sends its request.
  HttpServer server([&](const Request&) { return Response(status, body); });
  Client client = newClient();
  const std::string api = server.URL() + "/api/v1/repos/o/r/releases/latest";
  struct Case {
    int status;
    std::string body;
    std::string want;  // tag, or the error's text prefix after "!"
  };
  // The last body is 13 bytes of JSON, 1048576 times 'x' and 2 closing bytes, 1048591 in all. It
  // is valid JSON, so only the size limit can reject it.
  const Case cases[] = {
      {200, R"({"tag_name":"v2.6.0"})", "v2.6.0"},
      {404, R"({"message":"not found"})",
       "!could not query latest release: " + api + " returned HTTP 404"},
      {500, "", "!could not query latest release: " + api + " returned HTTP 500"},
      {200, "{not json", "!decoding latest-release response: parse error"},
      {200, "{}", "!no tag_name in latest-release response"},
      {200, R"({"tag_name":")" + std::string(kMax, 'x') + "\"}",
       "!decoding latest-release response: response larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, since one of the bodies is over a megabyte and would flood the failure
    // output.
    SCOPED_TRACE(c.body.substr(0, 40));
    status = c.status;
    body = c.body;
    // The base URL is given with a trailing slash, while the expected error texts and the paths
    // checked after the loop have a single slash before "api". The join must therefore not double
    // it.
    base::Result<std::string> got = resolveLatest(client, server.URL() + "/", "o/r", "", kMax);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(1))) << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  for (const Request& r : server.Requests()) EXPECT_EQ(r.path, "/api/v1/repos/o/r/releases/latest");
}

// Relies on nothing listening on port 1 of the loopback address, so the connection itself fails
// and no HTTP status exists. The text after the hint comes from the transport and varies, hence
// the prefix comparison.
TEST(ResolveLatestTest, TransportFailureGetsTheHint) {
  Client client = newClient();
  base::Result<std::string> got = resolveLatest(client, "http://127.0.0.1:1", "o/r", "", kMax);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with(
      "could not query latest release (private repo? set a token, or pass a version): "))
      << got.error().text();
}

TEST(ClientTest, TokenHeaderOnlyWhenGivenAndNeverToAnotherHost) {
  // Declared before server, whose handler refers to it: destruction runs in reverse, so server's
  // thread has ended before other goes away.
  HttpServer other([](const Request&) { return Response(200, "elsewhere"); });
  HttpServer server([&](const Request& r) {
    if (r.path == "/away") {
      // localhost is another host name than 127.0.0.1, though the same machine.
      const std::string port = other.URL().substr(other.URL().rfind(':'));
      return Response(302, "", "Location: http://localhost" + port + "/there\r\n");
    }
    return Response(200, "here");
  });
  Client client = newClient();
  // Returns the body gathered from all chunks. The sink always returns true, so the transfer runs
  // to its end.
  auto get = [&](const std::string& path, const std::string& token) {
    std::string body;
    base::Result<long> st = client.Get(server.URL() + path, token, [&](long, std::string_view c) {
      body.append(c);
      return true;
    });
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return body;
  };
  EXPECT_EQ(get("/a", ""), "here");
  EXPECT_EQ(get("/b", "s3cret"), "here");
  EXPECT_EQ(get("/away", "s3cret"), "elsewhere");
  std::vector<Request> seen = server.Requests();
  // An ASSERT, because the lines below index into seen. The three requests are /a, /b and /away;
  // the redirect target is recorded by other instead.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].headers["authorization"], "token s3cret");
  // The first hop of /away still carries the token, as it goes to the host the caller named. Only
  // the hop to localhost must lose it, which the check on there[0] proves.
  EXPECT_EQ(seen[2].headers["authorization"], "token s3cret");
  std::vector<Request> there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].headers.count("authorization"), 0u);

  // A token that would add header lines is refused before anything is sent.
  base::Result<long> bad =
      client.Get(server.URL() + "/c", "x\r\nX-Evil: 1", [](long, std::string_view) { return true; });
  ASSERT_FALSE(bad.has_value());
  // Still three requests: Get returned before it touched the network.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(DownloadTest, WritesTheBodyOrReportsWhyNot) {
  testing::TempDir dir("veln-update-dl");
  // /moved and /loop use Location values without a host, so the client resolves them against this
  // same server. /loop points at itself and ends only through the client's redirect limit.
  HttpServer server([](const Request& r) {
    if (r.path == "/ok") return Response(200, "archive bytes");
    if (r.path == "/empty") return Response(200, "");
    if (r.path == "/moved") return Response(301, "", "Location: /ok\r\n");
    if (r.path == "/loop") return Response(302, "", "Location: /loop\r\n");
    if (r.path == "/big") return Response(200, std::string(5000, 'a'));
    if (r.path == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return Response(200, "late");
    }
    return Response(404, "no such file");
  });
  struct Case {
    std::string path;
    std::string want;  // file content, or the error's text prefix after "!"
  };
  const std::string u = server.URL();
  // Each case downloads with a limit of 4096 bytes, so the 5000 bytes of /big go over it. The
  // /moved case expects the body of /ok, not the empty body of the 301.
  const Case cases[] = {
      {"/ok", "archive bytes"},
      {"/empty", ""},
      {"/moved", "archive bytes"},
      {"/missing", "!downloading " + u + "/missing: server returned HTTP 404"},
      {"/loop", "!downloading " + u + "/loop: maximum (10) redirects followed"},
      {"/big", "!downloading " + u + "/big: response larger than 4096 bytes"},
  };
  // 300 ms is ample for the quick answers and well below the 1500 ms that /slow sleeps.
  Client client = newClient(std::chrono::milliseconds(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Drops the leading slash, so "/ok" is saved as "ok" inside the temporary directory.
    const std::string dest = dir.Sub(c.path.substr(1));
    base::Status st = download(client, u + c.path, "", dest, 4096);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().text().starts_with(c.want.substr(1))) << st.error().text();
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      std::ifstream in(dest);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str(), c.want);
    }
  }
  // An error status never creates the destination.
  EXPECT_FALSE(fs::exists(dir.Sub("missing")));
  // A destination that cannot be created: the open error itself.
  base::Status st = download(client, u + "/ok", "", dir.Sub("no/such/dir/f"), 4096);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "open " + dir.Sub("no/such/dir/f") + ": no such file or directory");
  // The time limit covers the whole request (last: the server is busy sleeping afterwards).
  st = download(client, u + "/slow", "", dir.Sub("slow"), 4096);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("downloading " + u + "/slow: operation timed out"))
      << st.error().text();
}

}  // namespace
}  // namespace veln::updater
