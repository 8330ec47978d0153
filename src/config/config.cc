/*
 * Loads, generates and saves the node configuration. A load runs stat, permission check, read,
 * decode and Validate in that order, and the first failing step ends it with that step's error.
 * Generate builds a record in memory and ends in the same Validate; nothing reaches the disk until
 * Save. Identity and PSK decode the record's text fields anew on every call.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "config/toml_codec.h"
#include "crypto/crypto.h"

namespace veln::config {
namespace {

// Reads the whole file. Errors carry errno: "open veln.toml: permission denied".
base::Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open " + path.string(), errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's own error is kept first.
      int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::FromErrno("read " + path.string(), err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Result<IdentityKeys> Config::Identity() const {
  base::Result<identity::PrivateKey> priv = identity::ParsePrivateKey(PrivateKey);
  if (!priv) return std::unexpected(priv.error());
  base::Result<identity::PublicKey> pub = priv->Public();
  if (!pub) return std::unexpected(pub.error());
  return IdentityKeys{*priv, *pub};
}

base::Result<std::array<uint8_t, 32>> Config::PSK() const {
  base::Result<std::vector<uint8_t>> raw = base::DecodeBase64(NetworkPSK);
  if (!raw) return std::unexpected(raw.error());
  // The copy below fills a fixed 32-byte array, so any other length has to stop here.
  if (raw->size() != 32) {
    return base::Fail(base::StrCat("psk must be 32 bytes, got ", raw->size()));
  }
  std::array<uint8_t, 32> out;
  std::copy(raw->begin(), raw->end(), out.begin());
  crypto::Wipe(*raw);
  return out;
}

base::Status Config::Save(const std::filesystem::path& path) const {
  // Encoding comes first: a record that cannot be written as TOML fails before path is touched.
  base::Result<std::string> text = Encode(*this, /*comments=*/true);
  if (!text) return std::unexpected(text.error());
  return base::WriteFileAtomic(path, *text, kFileMode);
}

base::Result<Config> Load(const std::filesystem::path& path, std::vector<std::string>* warnings) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Error::FromErrno("stat " + path.string(), errno));
  }
  // Checked before the read, so a file open to others is refused without its secrets being loaded.
  if (base::Status s = checkConfigPerm(path, st.st_mode); !s) return std::unexpected(s.error());
  base::Result<std::string> text = readFile(path);
  if (!text) return std::unexpected(text.error());
  base::Result<Config> c = Decode(*text, warnings);
  if (!c) return c;
  if (base::Status s = c->Validate(); !s) return std::unexpected(s.error());
  return c;
}

base::Result<Config> Generate(std::string_view name, std::string_view psk) {
  base::Result<identity::PrivateKey> key = identity::GeneratePrivateKey();
  if (!key) return std::unexpected(key.error());
  Config c;
  c.Name = std::string(name);
  c.PrivateKey = key->String();
  if (psk.empty()) {
    std::array<uint8_t, 32> raw;
    if (base::Status s = crypto::RandomBytes(raw); !s) return std::unexpected(s.error());
    c.NetworkPSK = base::EncodeBase64(raw);
    crypto::Wipe(raw);
  } else {
    c.NetworkPSK = std::string(psk);
  }
  // Must be set before Validate: the field's default of 0 lies outside 1..65535.
  c.ListenPort = kDefaultListenPort;
  if (base::Status s = c.Validate(); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace veln::config
