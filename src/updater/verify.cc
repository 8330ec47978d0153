/*
 * Decides whether a downloaded release may be installed, through a chain of two links: the
 * signature vouches for SHA256SUMS, and that list vouches for the archive. checkSignature chooses
 * between verifying, warning and refusing, and leaves the verification to the Verifier it is
 * given; minisignVerify does that work with the external minisign program. parseSHA256SUMS turns
 * the list into a map that verifyChecksum holds against the digest of the file on disk. A matching
 * checksum says nothing about origin unless the list's signature was checked.
 */
#include "updater/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace veln::updater {
namespace {

// A fixed set that does not depend on the locale. It includes '\r', so a list with CRLF line ends
// yields clean names.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The returned views point into line and are valid only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Trailing blanks bring i to the end with nothing after start, so no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Reads in 64 KiB pieces, so memory use does not grow with the archive. The result is lower-case
// hex.
base::Result<std::string> sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return base::Fail("sha256: cannot set up the digest");
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return base::Fail("sha256: digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

}  // namespace

base::Status checkSignature(const std::string& directory, const std::string& key,
                            bool allow_unsigned, bool signature_present, const Verifier& verifier,
                            std::ostream& out) {
  // A signature at hand is checked whenever a key is known, unsigned releases allowed or not:
  // a bad one means a tampered or foreign release, never a missing one.
  if (!key.empty() && signature_present) {
    base::Status st = verifier(directory, key);
    if (!st) return base::FailWrap("SIGNATURE VERIFICATION FAILED", std::move(st.error()));
    out << "update: signature OK\n";
    return {};
  }
  // Reached with a key only when the signature is missing.
  if (!key.empty() && !allow_unsigned) {
    return base::Fail("a public key is configured but the release has no SHA256SUMS.minisig");
  }
  // Without a key this branch is taken even if a signature is present, since there is nothing to
  // check it against.
  if (allow_unsigned) {
    out << "update: WARNING \u2014 installing without signature verification (integrity only, "
           "NOT authenticity).\n";
    return {};
  }
  return base::Fail(
      "refusing to install without signature verification (set -pubkey, or -allow-unsigned to "
      "bootstrap)");
}

base::Status minisignVerify(const std::string& directory, const std::string& key,
                            const System& sys) {
  base::Result<std::string> program = sys.look_path("minisign");
  if (!program) {
    return base::Fail(
        "a public key is configured but minisign is not installed (brew/apt install minisign)");
  }
  // minisign looks for the signature in SHA256SUMS.minisig beside the list, and the relative name
  // works because the process runs in directory.
  base::ProcessResult r = sys.run({.program = *program,
                                   .args = {"-Vm", "SHA256SUMS", "-P", key},
                                   .dir = directory,
                                   .merge_stderr = true});
  if (!r.status) {
    // The text is built before the error is moved into the wrapper on the next statement.
    std::string text =
        base::StrCat("minisign verification failed: ", r.status.error().text(), ": ", r.output);
    return base::Fail(base::WrapText(std::move(text), std::move(r.status.error())));
  }
  return {};
}

// Maps file name to digest. Lines without exactly two fields are skipped, and a repeated name
// keeps its last digest.
std::map<std::string, std::string, std::less<>> parseSHA256SUMS(std::string_view text) {
  std::map<std::string, std::string, std::less<>> sums;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed; the emptied text then ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::vector<std::string_view> f = fields(line);
    if (f.size() == 2) sums[std::string(f[1])] = std::string(f[0]);
  }
  return sums;
}

base::Status verifyChecksum(const std::string& directory, const std::string& name,
                            const std::map<std::string, std::string, std::less<>>& sums) {
  auto it = sums.find(name);
  if (it == sums.end()) return base::Fail(base::StrCat("no checksum for ", name, " in SHA256SUMS"));
  base::Result<std::string> got = sha256File(directory + "/" + name);
  if (!got) return base::Fail(std::move(got.error()));
  // An exact text comparison, so an upper-case digest in the list does not match.
  if (*got != it->second) {
    return base::Fail(
        base::StrCat("checksum mismatch for ", name, ": got ", *got, " want ", it->second));
  }
  return {};
}

}  // namespace veln::updater
