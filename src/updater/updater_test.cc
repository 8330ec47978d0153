// Names and addresses of a release, the latest-release answer, and whole runs against a local
// server with the external programs replaced.
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"
#include "updater/test_util.h"
#include "updater/version.h"

namespace veln::updater {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;
using testutil::HttpServer;
using testutil::Request;
using testutil::Response;

// The OS and architecture must match exactly, so "Linux" is refused just as "windows" is. A row
// with an empty err expects success and compares want; the other rows compare the whole error
// text.
TEST(TarballNameTest, NamesTheArchiveOfAPlatform) {
  struct Case {
    std::string os, arch, want, err;
  };
  const Case cases[] = {
      {"linux", "amd64", "veln-v2.5.0-linux-amd64.tar.gz", ""},
      {"linux", "arm64", "veln-v2.5.0-linux-arm64.tar.gz", ""},
      {"darwin", "arm64", "veln-v2.5.0-darwin-arm64.tar.gz", ""},
      {"darwin", "amd64", "veln-v2.5.0-darwin-amd64.tar.gz", ""},
      {"windows", "amd64", "", "unsupported OS \"windows\" (veln supports linux and darwin)"},
      {"linux", "386", "", "unsupported arch \"386\""},
      {"Linux", "amd64", "", "unsupported OS \"Linux\" (veln supports linux and darwin)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os + "/" + c.arch);
    base::Result<std::string> got = tarballName("v2.5.0", c.os, c.arch);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // This build.
  EXPECT_EQ(*platformTarball("v1"), "veln-v1-" + std::string(buildOS()) + "-" +
                                        std::string(buildArch()) + ".tar.gz");
#if defined(__linux__) && defined(__x86_64__)
  // The expectation above is built from buildOS() and buildArch() themselves and would still hold
  // if both returned a wrong value. This literal pins them on one known platform.
  EXPECT_EQ(*platformTarball("v2.5.0"), "veln-v2.5.0-linux-amd64.tar.gz");
#endif
}

// The version becomes part of an address and of a file name, so the refused texts cover path
// separators, query and fragment marks, percent escapes, blanks and a line break. "." and ".."
// consist of permitted characters only and therefore need a rule of their own.
TEST(CheckVersionTest, AcceptsOnlyOnePathElement) {
  for (const char* ok : {"v2.5.0", "2.5.0-rc.1", "v2.5.0+build_7", "v1~beta"}) {
    EXPECT_TRUE(checkVersion(ok).has_value()) << ok;
  }
  for (const char* bad : {"", ".", "..", "../x", "v1/../../x", "v1?x=1", "v1#frag", "v 1",
                          "v1\n", "%2e%2e", "v1\\x"}) {
    EXPECT_FALSE(checkVersion(bad).has_value()) << bad;
  }
  EXPECT_EQ(checkVersion("../x").error().text(),
            "invalid release version \"../x\" (want letters, digits and . _ + ~ - only)");
}

// Fixes the order that the downgrade check rests on. Numbers compare by value, so v2.10.0 is above
// v2.9.0 although its text sorts first.
TEST(VersionTest, ComparesNumbersThenPreReleases) {
  // Each pair: a, b and the sign of compare(a, b).
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"v2.5.0", "v2.5.0", 0},
      {"v2.5", "2.5.0", 0},  // a missing number is 0; the v is optional
      {"v2.5.0+abc", "v2.5.0+def", 0},  // build information is not compared
      {"v2.4.9", "v2.5.0", -1},
      {"v2.10.0", "v2.9.0", 1},  // by value, not as text
      {"v3", "v2.99.99", 1},
      {"v2.5.0-rc.1", "v2.5.0", -1},  // a pre-release before its release
      {"v2.5.0-rc.1", "v2.4.9", 1},
      {"v2.5.0-rc.2", "v2.5.0-rc.10", -1},
      {"v2.5.0-rc.10", "v2.5.0-rc.a", -1},  // numbers before words
      {"v2.5.0-alpha", "v2.5.0-beta", -1},
      {"v2.5.0-rc", "v2.5.0-rc.1", -1},  // fewer identifiers first
      {"v2.5.0-rc.01", "v2.5.0-rc.1", 0},
      {"v18446744073709551615", "v18446744073709551614", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parseVersion(c.a);
    auto b = parseVersion(c.b);
    ASSERT_TRUE(a && b);
    // Checking both directions catches a comparison that is right only for one argument order. The
    // result must be exactly -1, 0 or 1, not just have the right sign.
    EXPECT_EQ(compareVersions(*a, *b), c.want);
    EXPECT_EQ(compareVersions(*b, *a), -c.want);
  }
  // 18446744073709551616 is 2^64, one more than the largest value in the table above. It has to be
  // refused, because wrapping it to 0 would make a huge version look like the oldest one.
  for (const char* bad : {"", "v", "vv2", "V2.5.0", "2..5", "2.5.", ".2", "2.5.0-", "2.5.0+",
                          "2.5.0-rc..1", "2.x", "nightly", "18446744073709551616", "2.5 .0"}) {
    EXPECT_FALSE(parseVersion(bad).has_value()) << bad;
  }
}

// "nightly" has no place in the order, so it is refused like an older release unless downgrades
// are allowed. With permission it passes without a message, as nothing shows that it is a
// downgrade.
TEST(VersionTest, OlderReleasesNeedAllowDowngrade) {
  struct Case {
    const char* release;
    const char* installed;
    bool allow;
    std::string err, out;
  };
  const std::string pass = " (pass -allow-downgrade to install it)";
  const Case cases[] = {
      {"v2.6.0", "v2.5.0", false, "", ""},
      {"v2.5.0", "v2.5.0", false, "", ""},  // the same version is installed again
      {"v2.4.0", "v2.5.0", false, "release v2.4.0 is older than the installed v2.5.0" + pass, ""},
      {"v2.5.0-rc.1", "v2.5.0", false,
       "release v2.5.0-rc.1 is older than the installed v2.5.0" + pass, ""},
      {"v2.4.0", "v2.5.0", true, "",
       "update: downgrading from v2.5.0 to v2.4.0 (-allow-downgrade)\n"},
      {"nightly", "v2.5.0", false,
       "cannot compare release version \"nightly\" with the installed v2.5.0" + pass, ""},
      {"nightly", "v2.5.0", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.release) + (c.allow ? " allowed" : ""));
    std::ostringstream out;
    base::Status st = checkNotOlder(c.release, c.installed, c.allow, out);
    // The output is compared for refused releases too, so a refusal must not print the downgrade
    // line before it fails.
    EXPECT_EQ(out.str(), c.out);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
}

// Three spellings of one base must give identical addresses, since a doubled slash could name a
// different path on the server.
TEST(AddressTest, TrailingSlashesOfTheBaseDoNotMatter) {
  for (const char* base : {"https://git.example", "https://git.example/", "https://git.example//"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(latestURL(base, "veln/veln"),
              "https://git.example/api/v1/repos/veln/veln/releases/latest");
    EXPECT_EQ(releaseDir(base, "veln/veln", "v2.5.0"),
              "https://git.example/veln/veln/releases/download/v2.5.0");
  }
  // Only slashes at the end are dropped; a path inside the base, here /gitea, stays in front of
  // the API path.
  EXPECT_EQ(latestURL("https://h/gitea/", "o/r"), "https://h/gitea/api/v1/repos/o/r/releases/latest");
}

// Decoding stops after the first JSON value, so trailing text is harmless, while an unclosed
// object is a parse error. Of two tag_name members the last one wins, and null counts as missing,
// unlike a number, which is a type error.
TEST(DecodeLatestReleaseTest, ReadsTagNameOfOneValue) {
  struct Case {
    std::string body, want, err;  // err: prefix of the error text
  };
  const Case cases[] = {
      {R"({"tag_name":"v2.6.0","name":"x","assets":[]})", "v2.6.0", ""},
      {R"({"tag_name":"v2.6.0"} trailing garbage)", "v2.6.0", ""},
      {R"({"tag_name":"v1","tag_name":"v2"})", "v2", ""},
      {R"({"name":"x"})", "", "no tag_name in latest-release response"},
      {R"({"tag_name":""})", "", "no tag_name in latest-release response"},
      {R"({"tag_name":null})", "", "no tag_name in latest-release response"},
      {"null", "", "no tag_name in latest-release response"},
      {R"({"tag_name":7})", "", "json: cannot decode number into tag_name of type string"},
      {R"(["v1"])", "", "json: cannot decode array into the release object"},
      {"", "", "parse error"},
      {"{\"tag_name\":\"v1\"", "", "parse error"},
      {"<html>502</html>", "", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<std::string> got = decodeLatestRelease(c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, because a parse error goes on with details from the decoder.
      EXPECT_TRUE(got.error().text().starts_with(c.err)) << got.error().text();
      // The JSON library's exception prefix must not reach the operator.
      EXPECT_EQ(got.error().text().find("[json.exception"), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole runs in-process: a release served from memory, minisign and sudo replaced.

std::string sha256Hex(const std::string& data) {
  // Computed separately from the digest code in verify.cc, so an error there shows up as a
  // checksum failure instead of cancelling itself out.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  // Two hex digits and the terminating NUL. The format pads and uses lower case, so byte 0x0a
  // becomes "0a"; the updater compares digests as text and needs exactly this form.
  char b[3];
  for (unsigned char c : md) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

// Serves a complete release v9.9.9 from member variables and runs the real updater against it.
// Tests change those members to break one thing at a time, and ran_ records the started programs
// in order. Only minisign is faked; other programs really run, which is why the archive holds
// working shell scripts.
class RunTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The run's temporary directory goes here, so the test can see that it is removed.
    fs::create_directories(tmp_);
    // The value must be copied before setenv replaces it, since getenv returns a pointer into the
    // environment.
    old_tmpdir_ = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
    fs::create_directories(install_);
    // These texts let a test tell an untouched installation from a replaced one.
    std::ofstream(install_ + "/velnd") << "old velnd";
    std::ofstream(install_ + "/velnctl") << "old velnctl";
    // The updater runs the installed velnd to learn its version, so this script's output is what
    // ends up in the "installed" line as "velnd v9.9.9".
    testutil::WriteTarGz(dir_.Sub("a.tar.gz"),
                         {testutil::File("velnd", "#!/bin/sh\necho 'velnd v9.9.9'\n"),
                          testutil::File("velnctl", "#!/bin/sh\necho velnctl\n")});
    archive_ = readAll(dir_.Sub("a.tar.gz"));
    // The digest is taken over the bytes as served. A test that alters archive_ afterwards leaves
    // this line stale, which is how a tampered archive is simulated.
    sums_ = sha256Hex(archive_) + "  " + *platformTarball("v9.9.9") + "\n";
    // Each program counts as found under its bare name, so the tests do not depend on minisign
    // being installed, and run below can recognise it by that name.
    sys_.look_path = [](std::string_view name) -> base::Result<std::string> {
      return std::string(name);
    };
    sys_.run = [this](const base::ProcessSpec& spec) {
      ran_.push_back(spec.program);
      if (spec.program == "minisign") {
        // A default result counts as success. The arguments are not looked at, so the served
        // signature "sig" need not be a real one.
        base::ProcessResult r;
        if (!minisign_ok_) r.status = base::Fail("exit status 1");
        return r;
      }
      return base::RunProcess(spec);  // the installed velnd -version
    };
  }
  void TearDown() override {
    // An unset and an empty TMPDIR are both stored as an empty text, and both end up unset here.
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  // The members are read at each request, so a change made by a test takes effect without
  // restarting the server. Paths must match exactly; a request for another version such as v9.10.0
  // gets a 404.
  std::string serve(const Request& r) {
    const std::string dl = "/o/r/releases/download/v9.9.9/";
    if (r.path == "/api/v1/repos/o/r/releases/latest") return Response(latest_status_, latest_);
    if (r.path == dl + *platformTarball("v9.9.9")) return Response(200, archive_);
    if (r.path == dl + "SHA256SUMS") return Response(200, sums_);
    // With signed_ false the request falls through to the 404 below, which is how an unsigned
    // release looks to the updater.
    if (r.path == dl + "SHA256SUMS.minisig" && signed_) return Response(200, "sig");
    return Response(404, "not found");
  }

  // Overwrites the server, repository and target directory in whatever options are passed, so a
  // test cannot reach a real server or /usr/local/bin through it. Output is appended to out_; a
  // test with several runs has to clear it in between.
  base::Status run(Options o) {
    o.base_url = server_.URL();
    o.repo = "o/r";
    o.install_dir = install_;
    return updater::Run(out_, o, sys_);
  }
  bool tmpEmpty() const { return fs::is_empty(tmp_); }

  // Must stay ahead of tmp_ and install_, whose initialisers call it; members are initialised in
  // order of declaration.
  testing::TempDir dir_{"veln-update-run"};
  std::string tmp_ = dir_.Sub("tmp");
  std::string install_ = dir_.Sub("bin");
  std::string old_tmpdir_;
  std::string latest_ = R"({"tag_name":"v9.9.9"})";
  int latest_status_ = 200;
  std::string archive_, sums_;
  bool signed_ = true;
  bool minisign_ok_ = true;
  std::vector<std::string> ran_;
  System sys_;
  std::ostringstream out_;
  // Declared last so that everything serve() reads exists before the server starts, and the server
  // is destroyed before any of it.
  HttpServer server_{[this](const Request& r) { return serve(r); }};
};

TEST_F(RunTest, InstallsTheLatestSignedRelease) {
  // No version is given, so the run has to ask for the latest release first.
  ASSERT_TRUE(run({.pubkey = "KEY"}));
  const std::string name = *platformTarball("v9.9.9");
  // Comparing the whole output also pins the order of the steps: the signature of the list is
  // accepted before the archive is measured against the list.
  EXPECT_EQ(out_.str(),
            "update: resolving latest release...\n"
            "update: installing veln v9.9.9 (" + std::string(buildOS()) + "/" +
                std::string(buildArch()) + ")\n"
            "update: downloading " + name + " + SHA256SUMS\n"
            "update: signature OK\n"
            "update: checksum OK\n"
            "update: installed velnd + velnctl to " + install_ + " (velnd v9.9.9)\n"
            "update: to run the new binary, restart velnd (e.g. sudo systemctl restart <unit>) "
            "\u2014\n"
            "        a restart briefly drops tunnels; velnctl reload does NOT swap the binary.\n");
  EXPECT_EQ(readAll(install_ + "/velnctl"), "#!/bin/sh\necho velnctl\n");
  // The mask keeps the nine read, write and execute bits, which must be exactly 0755.
  EXPECT_EQ(fs::status(install_ + "/velnd").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  // minisign comes first, then the installed velnd is asked for its version. No sudo appears, as
  // the target directory is writable.
  EXPECT_EQ(ran_, (std::vector<std::string>{"minisign", install_ + "/velnd"}));
  EXPECT_TRUE(tmpEmpty());
  // Nothing staged is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(install_)) names.push_back(e.path().filename());
  // A directory iterator gives no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"velnctl", "velnd"}));
}

// Each case breaks one condition and expects an error, both old executables unchanged and an empty
// temporary directory. The cases share one fixture, so whatever a setup changes has to be put back
// before the next.
TEST_F(RunTest, FailuresLeaveTheInstallationAndNoTemporaryFiles) {
  struct Case {
    const char* name;
    std::function<void(RunTest&)> setup;
    Options opts;
    std::string err;
  };
  const std::string url = server_.URL();
  const Case cases[] = {
      {"no signature", [](RunTest& t) { t.signed_ = false; }, {.pubkey = "KEY"},
       "a public key is configured but the release has no SHA256SUMS.minisig"},
      {"no key", [](RunTest&) {}, {},
       "refusing to install without signature verification (set -pubkey, or -allow-unsigned to "
       "bootstrap)"},
      {"tampered archive", [](RunTest& t) { t.archive_.back() ^= 1; }, {.pubkey = "KEY"},
       "CHECKSUM MISMATCH: checksum mismatch for "},
      {"upper-case digest",
       [](RunTest& t) {
         // This changes the file name in the list along with the digest. The lookup by name then
         // finds nothing, so the error is "no checksum for" and not a mismatch.
         for (char& c : t.sums_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       {.pubkey = "KEY"}, "CHECKSUM MISMATCH: no checksum for "},
      {"latest 404", [](RunTest& t) { t.latest_status_ = 404; }, {.pubkey = "KEY"},
       "could not query latest release: " + url +
           "/api/v1/repos/o/r/releases/latest returned HTTP 404"},
      {"empty latest answer", [](RunTest& t) { t.latest_ = ""; }, {.pubkey = "KEY"},
       "decoding latest-release response: parse error"},
      {"missing version", [](RunTest&) {}, {.version = "v9.10.0", .pubkey = "KEY"},
       "downloading " + url + "/o/r/releases/download/v9.10.0/veln-v9.10.0-"},
      {"older than installed", [](RunTest&) {},
       {.pubkey = "KEY", .installed_version = "v9.10.0"},
       "release v9.9.9 is older than the installed v9.10.0 (pass -allow-downgrade to install "
       "it)"},
      {"signature present but bad, unsigned allowed", [](RunTest& t) { t.minisign_ok_ = false; },
       {.pubkey = "KEY", .allow_unsigned = true}, "SIGNATURE VERIFICATION FAILED: "},
      {"unsafe tag", [](RunTest& t) { t.latest_ = R"({"tag_name":"../../etc"})"; },
       {.pubkey = "KEY"}, "invalid release version \"../../etc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest& t = *this;
    // Copied before setup runs. The flags need no copies, because their starting values are
    // constants and are simply set again below.
    const std::string keep_archive = archive_, keep_sums = sums_, keep_latest = latest_;
    c.setup(t);
    base::Status st = run(c.opts);
    archive_ = keep_archive;
    sums_ = keep_sums;
    latest_ = keep_latest;
    latest_status_ = 200;
    signed_ = true;
    minisign_ok_ = true;
    ASSERT_FALSE(st.has_value());
    // A prefix is enough, since some messages continue with parts that vary, such as the digests
    // of a mismatch.
    EXPECT_TRUE(st.error().text().starts_with(c.err)) << st.error().text();
    EXPECT_EQ(readAll(install_ + "/velnd"), "old velnd");
    EXPECT_EQ(readAll(install_ + "/velnctl"), "old velnctl");
    EXPECT_TRUE(tmpEmpty());
  }
}

// A key is configured but the release has no signature, so allow_unsigned decides: the run warns
// and goes on with the checksum alone.
TEST_F(RunTest, AllowUnsignedWarnsAndSkipsTheKey) {
  signed_ = false;
  ASSERT_TRUE(run({.pubkey = "KEY", .allow_unsigned = true}));
  EXPECT_NE(out_.str().find("update: WARNING \u2014 installing without signature verification "
                            "(integrity only, NOT authenticity).\n"),
            std::string::npos);
  EXPECT_EQ(ran_, (std::vector<std::string>{install_ + "/velnd"}));  // no minisign
  EXPECT_EQ(readAll(install_ + "/velnctl"), "#!/bin/sh\necho velnctl\n");
}

// The same version is installed again; an older one only with allow_downgrade, which says so.
TEST_F(RunTest, DowngradeNeedsPermissionAndIsAnnounced) {
  // "9.9.9" and the tag v9.9.9 are the same version, because the leading v is optional. The
  // release is installed again without being called a downgrade.
  ASSERT_TRUE(run({.pubkey = "KEY", .installed_version = "9.9.9"}));
  EXPECT_EQ(out_.str().find("downgrading"), std::string::npos) << out_.str();
  EXPECT_EQ(readAll(install_ + "/velnctl"), "#!/bin/sh\necho velnctl\n");

  // Without this the search below would also see the first run's output.
  out_.str("");
  // v10.0 reads as 10.0.0 and is newer than v9.9.9 by value, though as text it would sort before
  // it.
  ASSERT_TRUE(run({.pubkey = "KEY", .allow_downgrade = true, .installed_version = "v10.0"}));
  EXPECT_NE(out_.str().find("update: downgrading from v10.0 to v9.9.9 (-allow-downgrade)\n"),
            std::string::npos)
      << out_.str();
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(RunTest, EmptySettingsFallBackToTheBuildDefaults) {
  Options o{.version = "v9.9.9", .pubkey = "KEY"};
  o.install_dir = install_;
  // Calls the updater directly, because the fixture's run() would fill in the settings that have
  // to stay empty here.
  base::Status st = updater::Run(out_, o, sys_);
  // The message appears only in a build without a default server, so it is checked only there. The
  // repository is empty too, yet the server is the setting reported first.
  if (DefaultBaseURL().empty()) {
    EXPECT_EQ(st.error().text(), "no release server configured (set -gitea-base or VELN_GITEA_BASE)");
  }
  // With the server now set, the empty repository is the next setting to be missed.
  o.base_url = server_.URL();
  st = updater::Run(out_, o, sys_);
  if (DefaultRepo().empty()) {
    EXPECT_EQ(st.error().text(), "no release repository configured (set -repo or VELN_REPO)");
  }
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace veln::updater
