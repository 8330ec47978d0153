// SHA256SUMS, the checksum of the archive, and the signature check with and without the real
// minisign.
#include "updater/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/subprocess.h"
#include "testing/temp_dir.h"

namespace veln::updater {
namespace {

using Sums = std::map<std::string, std::string, std::less<>>;

// SHA-256 of "hello\n".
constexpr char kHello[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Each row compares the whole map, so a surplus entry fails just as a missing one does. Short
// digests like "aa" are accepted because the parser does not check their length.
TEST(ParseSHA256SUMSTest, Lines) {
  struct Case {
    const char* name;
    std::string text;
    Sums want;
  };
  // In the row with tabs, the carriage return has to count as a blank. Otherwise it would be a
  // third field and the line would be ignored.
  const Case cases[] = {
      {"two entries", "aa  a.tar.gz\nbb  b.tar.gz\n", {{"a.tar.gz", "aa"}, {"b.tar.gz", "bb"}}},
      {"no final line feed", "aa  a", {{"a", "aa"}}},
      {"tabs, CR and extra blanks", "  aa\ta  \r\n", {{"a", "aa"}}},
      {"other lines ignored", "# comment here\naa\naa b c\n\naa  a\n", {{"a", "aa"}}},
      {"later entry replaces", "aa  a\nbb  a\n", {{"a", "bb"}}},
      {"binary marker kept in the name", "aa *a\n", {{"*a", "aa"}}},
      {"digest kept as written", "AA  a\n", {{"a", "AA"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSHA256SUMS(c.text), c.want);
  }
}

TEST(VerifyChecksumTest, DigestMustMatchExactly) {
  testing::TempDir dir("veln-update-sum");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before verifyChecksum reads it.
  std::ofstream(dir.Sub("a.tar.gz")) << "hello\n";
  std::string upper = kHello;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Parentheses give 64 zeros; braces would make a two-character string. With the length right,
  // this digest can only fail on its content.
  const std::string other(64, '0');
  struct Case {
    const char* name;
    Sums sums;
    std::string err;
  };
  // An empty err means success is expected. The upper-case row lists the same digest value and is
  // still refused, because the digests are compared as text.
  const Case cases[] = {
      {"match", {{"a.tar.gz", kHello}}, ""},
      {"missing", {{"b.tar.gz", kHello}}, "no checksum for a.tar.gz in SHA256SUMS"},
      {"binary marker", {{"*a.tar.gz", kHello}}, "no checksum for a.tar.gz in SHA256SUMS"},
      {"upper case",
       {{"a.tar.gz", upper}},
       std::string("checksum mismatch for a.tar.gz: got ") + kHello + " want " + upper},
      {"other digest",
       {{"a.tar.gz", other}},
       std::string("checksum mismatch for a.tar.gz: got ") + kHello + " want " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = verifyChecksum(dir.Sub(""), "a.tar.gz", c.sums);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  // The name is listed, so the lookup succeeds and the failure comes from opening a file in a
  // directory that does not exist.
  base::Status missing = verifyChecksum(dir.Sub("gone"), "a.tar.gz", {{"a.tar.gz", kHello}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "open " + dir.Sub("gone") + "/a.tar.gz: no such file or directory");
}

// The fake verifier records its call, so a row can tell a signature that was checked from one that
// was passed over.
TEST(CheckSignatureTest, KeySignatureAndAllowUnsigned) {
  const std::string warning =
      "update: WARNING \u2014 installing without signature verification (integrity only, NOT "
      "authenticity).\n";
  const std::string refused =
      "refusing to install without signature verification (set -pubkey, or -allow-unsigned to "
      "bootstrap)";
  struct Case {
    const char* name;
    std::string key;
    bool allow_unsigned, present, verifier_ok;
    std::string out, err;
    bool verifier_called;
  };
  // In "no key, allowed, signature ignored" the verifier would fail if asked, so success shows it
  // was not. In "no key, refused" the verifier would accept the signature, yet without a key the
  // release is refused.
  const Case cases[] = {
      {"verified", "K", false, true, true, "update: signature OK\n", "", true},
      {"bad signature", "K", false, true, false, "", "SIGNATURE VERIFICATION FAILED: bad", true},
      {"no signature file", "K", false, false, true, "",
       "a public key is configured but the release has no SHA256SUMS.minisig", false},
      {"key and allow-unsigned, no signature: installed after the warning", "K", true, false,
       true, warning, "", false},
      {"key and allow-unsigned, bad signature: still refused", "K", true, true, false, "",
       "SIGNATURE VERIFICATION FAILED: bad", true},
      {"key and allow-unsigned, good signature: verified", "K", true, true, true,
       "update: signature OK\n", "", true},
      {"no key, allowed", "", true, false, true, warning, "", false},
      {"no key, allowed, signature ignored", "", true, true, false, warning, "", false},
      {"no key, refused", "", false, true, true, "", refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    std::ostringstream out;
    base::Status st = checkSignature(
        "/d", c.key, c.allow_unsigned, c.present,
        [&](const std::string& d, const std::string& key) -> base::Status {
          called = true;
          EXPECT_EQ(d, "/d");
          EXPECT_EQ(key, c.key);
          if (c.verifier_ok) return {};
          return base::Fail("bad");
        },
        out);
    // Compared for refused rows too: they print nothing, so neither "signature OK" nor the warning
    // comes before an error.
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(called, c.verifier_called);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
}

// The lookup is replaced by one that fails, so the outcome does not depend on the host. The
// expected text shows that the lookup's own error is not passed on.
TEST(MinisignVerifyTest, MissingProgram) {
  System sys;
  sys.look_path = [](std::string_view name) -> base::Result<std::string> {
    return base::Fail(base::StrCat("exec: \"", name, "\": executable file not found in $PATH"));
  };
  base::Status st = minisignVerify("/d", "KEY", sys);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "a public key is configured but minisign is not installed (brew/apt install "
            "minisign)");
}

// The real minisign, with key pairs made for the test.
TEST(MinisignVerifyTest, RealSignatures) {
  if (!base::LookPath("minisign")) GTEST_SKIP() << "minisign is not installed";
  testing::TempDir dir("veln-update-sig");
  // Returns the public key, which is the second line of the .pub file. -W leaves the secret key
  // without a password, so neither this step nor the signing below prompts for one.
  auto keypair = [&](const std::string& name) {
    base::ProcessResult r =
        base::RunProcess({.program = "minisign",
                          .args = {"-G", "-W", "-p", dir.Sub(name + ".pub"), "-s",
                                   dir.Sub(name + ".key")}});
    EXPECT_TRUE(r.status.has_value()) << r.output;
    std::ifstream in(dir.Sub(name + ".pub"));
    std::string comment, key;
    std::getline(in, comment);
    std::getline(in, key);
    return key;
  };
  const std::string good = keypair("good");
  const std::string other = keypair("other");
  // A minisign public key is 42 bytes (2 for the algorithm, 8 for the key id, 32 for the key),
  // which makes 56 base64 characters.
  ASSERT_EQ(good.size(), 56u);
  const std::string rel = dir.Sub("rel");
  std::filesystem::create_directories(rel);
  std::ofstream(rel + "/SHA256SUMS") << kHello << "  veln-v1-linux-amd64.tar.gz\n";
  // Runs in rel with a bare file name, so the signature lands beside SHA256SUMS, where
  // minisignVerify looks for it.
  base::ProcessResult sign = base::RunProcess(
      {.program = "minisign", .args = {"-S", "-s", dir.Sub("good.key"), "-m", "SHA256SUMS"}, .dir = rel});
  ASSERT_TRUE(sign.status.has_value()) << sign.output;

  System sys;
  EXPECT_TRUE(minisignVerify(rel, good, sys).has_value());
  base::Status wrong = minisignVerify(rel, other, sys);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().text().starts_with("minisign verification failed: exit status 1: "))
      << wrong.error().text();

  // Appending leaves the signature as it was. The same key passed above, so only the changed
  // content can cause this failure.
  std::ofstream(rel + "/SHA256SUMS", std::ios::app) << "00  extra\n";
  base::Status changed = minisignVerify(rel, good, sys);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().text().starts_with("minisign verification failed: exit status 1: "));
}

}  // namespace
}  // namespace veln::updater
