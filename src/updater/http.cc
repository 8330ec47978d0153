/*
 * Runs GET requests over one libcurl easy handle and streams each body to a callback. Create
 * initialises libcurl once per process and makes the handle; Get sets its options afresh, performs
 * the transfer and turns the outcome into a status code or an error. During the transfer, body
 * data passes through onBody to the caller's sink, with a Transfer on Get's stack linking the two.
 * A handle carries one transfer at a time, so calls to Get on the same Client must not overlap.
 */
#include "updater/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace veln::updater {
namespace {

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

constexpr long kMaxRedirects = 10;
constexpr char kUserAgent[] = "velnctl/" VELN_VERSION;

std::string lowerFirst(std::string s) {
  // Without the cast, a negative char would be undefined behaviour in tolower.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Transfer {
  CURL* curl;
  const Client::BodySink* sink;
  bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const size_t len = size * n;
  // A return value other than len makes the transfer fail; stopped lets Get tell the sink's
  // refusal from a real error.
  if (!(*t->sink)(status, std::string_view(data, len))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Client::Client(std::unique_ptr<Handle> h, std::chrono::milliseconds timeout)
    : h_(std::move(h)), timeout_(timeout) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::Create(std::chrono::milliseconds timeout) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  // A failed initialisation stays in init_result, so later calls report it again instead of
  // retrying.
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) {
    return base::Fail(base::StrCat("http: ", lowerFirst(curl_easy_strerror(init_result))));
  }
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (h->curl == nullptr) return base::Fail("http: cannot create a client");
  return Client(std::move(h), timeout);
}

base::Result<long> Client::Get(const std::string& url, const std::string& token,
                               const BodySink& sink) {
  // CR or LF would start a new header line, and a NUL would cut the line short at c_str(). The
  // explicit length 3 keeps the NUL in the set.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Fail("the token contains a line break or a NUL byte");
  }
  CURL* c = h_->curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t{c, &sink};
  curl_slist* headers = nullptr;
  if (!token.empty()) {
    const std::string line = "Authorization: token " + token;
    headers = curl_slist_append(nullptr, line.c_str());
    if (headers == nullptr) return base::Fail("http: out of memory");
  }
  // Clears the options of the previous Get but keeps the handle's open connections for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Never hand credentials to a host a redirect points at (the default, stated).
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call, while errbuf and the header list do not, so both pointers are
  // detached before the list is freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  // Checked before rc, because a stop by the sink also reaches rc as a write error.
  if (t.stopped) return status;
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Fail(lowerFirst(std::move(reason)));
  }
  return status;
}

}  // namespace veln::updater
