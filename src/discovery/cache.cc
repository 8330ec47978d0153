#include "discovery/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/atomic_file.h"

namespace veln::discovery {
namespace {

constexpr mode_t kCacheMode = 0600;

// Reads the whole file; a missing file gives an empty text and sets `missing`.
base::Result<std::string> readFile(const std::filesystem::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return base::Fail(base::Error::FromErrno("open " + path.string(), errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The one place nlohmann-json may throw on the way in.
base::Result<nlohmann::json> parseJson(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

// ...and on the way out. Text that is not UTF-8 (only possible in a zone name) is written with
// U+FFFD in its place rather than refused.
base::Result<std::string> dumpJson(const nlohmann::json& j) {
  try {
    return j.dump(/*indent=*/2, /*indent_char=*/' ', /*ensure_ascii=*/false,
                  nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

// "discovery: decode veln.state: <cause>"
base::Error decodeError(const std::filesystem::path& path, base::Error cause) {
  return base::Wrap("discovery: decode " + path.string(), std::move(cause));
}

}  // namespace

base::Result<EndpointMap> LoadCache(const std::filesystem::path& path) {
  bool missing = false;
  base::Result<std::string> text = readFile(path, missing);
  if (!text) return base::FailWrap("discovery", std::move(text.error()));
  EndpointMap out;
  if (missing) return out;

  base::Result<nlohmann::json> doc = parseJson(*text);
  if (!doc) return base::Fail(decodeError(path, std::move(doc.error())));
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return base::Fail(decodeError(path, base::Error("not a JSON object")));
  }
  for (const auto& item : doc->items()) {
    const std::string& name = item.key();
    const nlohmann::json& value = item.value();
    // A null member decodes to an empty text, which is no endpoint: skipped like one.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return base::Fail(
          decodeError(path, base::Error("member " + base::Quote(name) + " is not a string")));
    }
    base::Result<identity::PublicKey> key = identity::ParsePublicKey(name);
    if (!key) continue;
    base::Result<base::AddrPort> ep = base::AddrPort::Parse(value.get_ref<const std::string&>());
    if (!ep) continue;
    out.insert_or_assign(*key, *ep);
  }
  return out;
}

base::Status SaveCache(const std::filesystem::path& path, const EndpointMap& cache) {
  // nlohmann's object keeps its members in a std::map, sorted bytewise by name.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, ep] : cache) doc[key.String()] = ep.String();
  base::Result<std::string> text = dumpJson(doc);
  if (!text) return base::FailWrap("discovery: encode " + path.string(), std::move(text.error()));
  base::Status st = base::WriteFileAtomic(path, *text, kCacheMode);
  if (!st) return base::FailWrap("discovery", std::move(st.error()));
  return {};
}

}  // namespace veln::discovery
