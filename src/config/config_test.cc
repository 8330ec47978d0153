/*
 * Runs loading, generation and saving against real files. Each test gets a temporary directory of
 * its own from the fixture, puts files there with Write under a chosen mode, and compares whole
 * error texts, so a change of wording in the configuration code shows up here. The saving tests
 * also list the directory and read the file back, to prove that nothing else was left behind and
 * that a failed save altered nothing. The last test hands saved files to a separate TOML reader,
 * so that the encoder is not judged by its own decoder alone.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "config/toml_codec.h"

namespace veln::config {
namespace {

namespace fs = std::filesystem;

// kPriv and kPub belong together: IdentityAndPSK expects kPub to be derived from kPriv, so replace
// both or neither.
constexpr const char* kPriv = "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
constexpr const char* kPub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
// Decodes to the rising bytes 0x20 to 0x3f, which IdentityAndPSK checks one by one; a shifted or
// shortened decode would show.
constexpr const char* kPSK = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr const char* kBobPub = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
constexpr const char* kCarolPub = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

constexpr const char* kValidText =
    "name = \"alpha\"\n"
    "private_key = \"dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\"\n"
    "network_psk = \"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\"\n"
    "listen_port = 7000\n";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veln_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Full access for the owner comes back first, since entries cannot be removed from a directory
  // that is not writable.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  // Creates or overwrites a file in the test directory and returns its path. The mode defaults to
  // 0600, which passes the permission check, so only tests about permissions need to name one.
  fs::path Write(std::string_view name, std::string_view text, mode_t mode = 0600) {
    fs::path p = dir_ / name;
    {
      // The inner block closes the stream, so the text is on file before the mode changes and
      // before a caller loads it.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    // The mode is set explicitly because that of a newly created file depends on the umask.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The directory's entries, sorted because the iterator gives them in no fixed order. A leftover
  // temporary file from a save would appear here.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, PermissionCheck) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  // The accepted modes differ only in the owner's bits. The refused ones include each single group
  // or other bit on its own: 0640, 0620 and 0610 for the group, 0604, 0602 and 0601 for others.
  const Case cases[] = {
      {0600, true},  {0400, true},  {0700, true},  {0200, true},  {0000, true},
      {0644, false}, {0610, false}, {0604, false}, {0640, false}, {0601, false},
      {0620, false}, {0602, false}, {0777, false}, {0670, false},
  };
  for (const Case& c : cases) {
    char octal[8];
    // Built with the same format as the message under test, so 0644 becomes "0644" here and there.
    std::snprintf(octal, sizeof octal, "0%o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(octal);
    fs::path p = Write("veln.toml", kValidText, c.mode);
    base::Result<Config> cfg = Load(p);
    if (c.ok) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().text(),
                base::StrCat("config: ", p.string(), " has insecure permissions ", octal,
                             " (holds the private key and PSK); run: chmod 600 ", p.string()));
    }
  }
  // File type and special bits do not show in the message.
  base::Status s = checkConfigPerm("veln.toml", S_IFREG | S_ISUID | 0644);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "config: veln.toml has insecure permissions 0644 (holds the private key and PSK); "
            "run: chmod 600 veln.toml");
  // The number is not padded to three digits: mode 0007 prints as "07".
  s = checkConfigPerm("x", 0007);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "config: x has insecure permissions 07 (holds the private key and PSK); run: chmod "
            "600 x");
}

// The mode that counts is that of the file the link points to, while the message names the path
// the caller passed. Tightening the target alone is therefore enough to make the same link load.
TEST_F(ConfigFileTest, LoadFollowsSymlinksForThePermissionCheck) {
  fs::path target = Write("real.toml", kValidText, 0644);
  fs::path link = dir_ / "veln.toml";
  fs::create_symlink(target, link);
  base::Result<Config> c = Load(link);
  ASSERT_FALSE(c.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(
      c.error().text().rfind("config: " + link.string() + " has insecure permissions 0644", 0), 0u);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  EXPECT_TRUE(Load(link).has_value());
}

TEST_F(ConfigFileTest, LoadErrorsPassThroughUnwrapped) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The cases fail at successive stages: the parser, the type check of a key, then Validate. An
  // empty file and an empty name end in the same message, because an absent key leaves the field
  // at its empty default.
  const Case cases[] = {
      {"garbage", "\x01\x02 not toml at all",
       "toml: line 1, column 1: Error while parsing root table: expected keys, tables, whitespace "
       "or comments, saw '\\u0001'"},
      {"wrong type", std::string(kValidText) + "relay = \"yes\"\n",
       "toml: line 5: relay: expected boolean, got string"},
      {"validation", "name = \"\"\n", "config: name required"},
      {"missing keys", "", "config: name required"},
      {"bad endpoint",
       std::string(kValidText) + "[[peers]]\nname = \"bob\"\npubkey = \"" + kBobPub +
           "\"\nendpoints = [\"bob.lan\"]\n",
       "config: peer bob endpoint \"bob.lan\": must be a literal address with a port, IPv4 as "
       "1.2.3.4:7000 or IPv6 as [2001:db8::1]:7000 (hostnames are not supported for UDP "
       "endpoints)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Config> cfg = Load(Write("veln.toml", c.text));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.want);
    // No cause means that Load passed the error on as it was and did not wrap it in another.
    EXPECT_EQ(cfg.error().cause(), nullptr);
  }

  // A missing file already fails at stat, hence the prefix "stat" and not "open".
  fs::path missing = dir_ / "missing.toml";
  base::Result<Config> cfg = Load(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "stat " + missing.string() + ": no such file or directory");
  EXPECT_EQ(cfg.error().sys_errno(), ENOENT);

  // A directory can be opened read-only and fails only at the first read, so the error begins with
  // "read". Mode 0700 is needed to get past the permission check, which comes earlier.
  fs::path d = dir_ / "adir";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0700);
  cfg = Load(d);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "read " + d.string() + ": is a directory");
}

// Misspelt keys load as if absent, and each is described with its line and the key meant.
TEST_F(ConfigFileTest, UnknownKeysAreNamedWithTheirLines) {
  const std::string head = kValidText;
  const uint64_t n = static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n'));
  const std::string text = head +
                           "listen_prot = 7001\n"  // n+1
                           "servics = []\n"        // n+2
                           "[[peers]]\n"           // n+3
                           "name = \"bob\"\n"
                           "pubkey = \"" +
                           std::string(kBobPub) +
                           "\"\n"
                           "nickname = \"bobby\"\n"  // n+6
                           "[[peers.services]]\n"
                           "name = \"ssh\"\n"
                           "proto = \"tcp\"\n"
                           "prt = 22\n"  // n+10
                           "port = 22\n"
                           "[extra]\n"  // n+12
                           "key = 1\n";
  std::vector<std::string> warnings;
  base::Result<Config> c = Load(Write("veln.toml", text), &warnings);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // Still the 7000 of kValidText: the misspelt key with 7001 had no effect.
  EXPECT_EQ(c->ListenPort, 7000);
  auto at = [&](uint64_t k) { return base::StrCat(" ignored (line ", n + k, ")"); };
  // The order is that of the file, at every depth. "nickname" resembles no known peer key and gets
  // no suggestion, and the unknown section [extra] is reported once, without a second warning for
  // the key inside it.
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "config: unknown key \"listen_prot\"" + at(1) + "; did you mean \"listen_port\"?",
          "config: unknown key \"servics\"" + at(2) + "; did you mean \"services\"?",
          "config: unknown key \"peers[0].nickname\"" + at(6),
          "config: unknown key \"peers[0].services[0].prt\"" + at(10) + "; did you mean \"port\"?",
          "config: unknown key \"extra\"" + at(12),
      }));
  // A file with only known keys has nothing to say.
  ASSERT_TRUE(Load(Write("veln.toml", kValidText), &warnings).has_value());
  // The vector still held five warnings from the first load, so this also shows that a load
  // replaces its content and does not append.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ConfigFileTest, HandWrittenFileWithExtraKeysLoads) {
  // "colour" has to come before [[peers]]: after that header it would be a key of the peer and not
  // of the file.
  std::string text = std::string("# written by hand\n") + kValidText +
                     "colour = \"blue\"\n"
                     "[[peers]]\n"
                     "name = \"bob\"\n"
                     "pubkey = \"" +
                     kBobPub +
                     "\"\n"
                     "nickname = \"bobby\"\n"
                     "endpoints = [\"[::ffff:192.0.2.1]:7000\"]\n"
                     "[extra]\nkey = 1\n";
  base::Result<Config> c = Load(Write("veln.toml", text));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Name, "alpha");
  ASSERT_EQ(c->Peers.size(), 1u);
  EXPECT_EQ(c->Peers[0].Name, "bob");
  // The endpoint is kept as the text in the file; the IPv4-mapped form is not rewritten as plain
  // IPv4.
  EXPECT_EQ(c->Peers[0].Endpoints, std::vector<std::string>{"[::ffff:192.0.2.1]:7000"});

  // Without any peers key, the peer list is empty.
  c = Load(Write("veln.toml", kValidText));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_TRUE(c->Peers.empty());
  EXPECT_FALSE(c->Relay);
  EXPECT_EQ(c->ListenPort, 7000);
}

TEST_F(ConfigFileTest, GenerateSaveLoad) {
  base::Result<Config> g = Generate("alpha", "");
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->Name, "alpha");
  EXPECT_EQ(g->ListenPort, 7000);
  // Base64 writes 4 characters for every 3 bytes or part of them: 32 bytes make 11 groups, so 44
  // characters.
  EXPECT_EQ(g->NetworkPSK.size(), 44u);
  EXPECT_TRUE(g->Peers.empty());
  EXPECT_TRUE(g->Services.empty());
  EXPECT_FALSE(g->Relay);

  fs::path p = dir_ / "veln.toml";
  ASSERT_TRUE(g->Save(p).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so none of these may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});

  base::Result<Config> loaded = Load(p);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // Config compares field by field, so every value has to survive the trip through the file.
  EXPECT_EQ(*loaded, *g);
  EXPECT_EQ(loaded->Identity()->public_key, g->Identity()->public_key);

  // Fresh keys every time; a given PSK is kept as written.
  base::Result<Config> g2 = Generate("beta", kPSK);
  ASSERT_TRUE(g2.has_value()) << g2.error().text();
  EXPECT_NE(g2->PrivateKey, g->PrivateKey);
  EXPECT_NE(Generate("alpha", "")->NetworkPSK, g->NetworkPSK);
  EXPECT_EQ(g2->NetworkPSK, kPSK);

  struct Case {
    const char* name;
    const char* psk;
    const char* want;
  };
  // In the first case the empty PSK is replaced by a random one, which leaves the name as the only
  // fault. The last is kPSK without its closing "=": 43 characters, so the ten full groups end at
  // 40 and the error points at the incomplete group.
  const Case bad[] = {
      {"", "", "config: name required"},
      {"n", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       "config: network_psk: psk must be 32 bytes, got 31"},
      {"n", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8",
       "config: network_psk: illegal base64 "
       "data at input byte 40"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.want);
    base::Result<Config> r = Generate(c.name, c.psk);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(ConfigFileTest, IdentityAndPSK) {
  base::Result<Config> c = Load(Write("veln.toml", kValidText));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  base::Result<IdentityKeys> id = c->Identity();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->private_key.String(), kPriv);
  EXPECT_EQ(id->public_key.String(), kPub);
  base::Result<std::array<uint8_t, 32>> psk = c->PSK();
  ASSERT_TRUE(psk.has_value());
  for (int i = 0; i < 32; ++i) EXPECT_EQ((*psk)[i], 0x20 + i);

  // Identity and PSK work on a record that has not been through Validate, so they have to report
  // bad text themselves. Four base64 characters without padding carry 3 bytes, hence "got 3".
  Config bad = *c;
  bad.PrivateKey = "AAAA";
  ASSERT_FALSE(bad.Identity().has_value());
  EXPECT_EQ(bad.Identity().error().text(), "identity: key must be 32 bytes, got 3");
  bad.NetworkPSK = "AAAA";
  EXPECT_EQ(bad.PSK().error().text(), "psk must be 32 bytes, got 3");
}

TEST_F(ConfigFileTest, SaveReplacesWhateverWasThere) {
  // The old file is given a wider mode on purpose: the saved one must have 0600 and not inherit
  // 0644.
  fs::path p = Write("veln.toml", "old\n", 0644);
  Config c = *Generate("alpha", kPSK);
  ASSERT_TRUE(c.Save(p).has_value());
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link left there would not pass as a regular
  // file.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*Load(p), c);
}

TEST_F(ConfigFileTest, FailedSaveChangesNothing) {
  fs::path p = Write("veln.toml", kValidText);
  // Text that cannot be written as TOML is refused before anything is touched.
  Config c = *Load(p);
  // The byte 0xff occurs nowhere in valid UTF-8. Save does not call Validate, so this name gets as
  // far as the encoder and is refused there.
  c.Peers.push_back({"\xff", kBobPub, {}, {}, ""});
  base::Status s = c.Save(p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "config: cannot write name: text is not valid UTF-8");
  EXPECT_EQ(ReadAll(p), kValidText);
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});

  // A directory the user cannot write to.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The child gives up its user id, which the test process itself must keep for the rest of the
  // run. Its exit code tells the outcome: 0 for the expected EACCES, 10 if the id could not be
  // changed, 11 if the save succeeded, 12 for another error.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Root is not held back by directory permissions, so a child running as root first becomes an
    // ordinary user. With mode 0755 that user can enter the directory but cannot create files in
    // it. _exit ends the child without running the exit handlers inherited from the test program.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    base::Status r = Generate("alpha", kPSK)->Save(p);
    ::_exit(r.has_value() ? 11 : (r.error().sys_errno() == EACCES ? 0 : 12));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(p), kValidText);
  EXPECT_EQ(Names(), std::vector<std::string>{"veln.toml"});
}

// Reads files with Python's tomllib, an independent TOML reader, and returns the JSON form of
// each, one per line. Sets skip when python3 or tomllib is missing.
std::vector<std::string> ReadWithTomllib(const std::vector<fs::path>& paths, bool& skip) {
  // The shell receives the script in single quotes, so the Python code may use only double quotes.
  std::string cmd =
      "python3 -c 'import json,sys\n"
      "try:\n import tomllib\n"
      "except ImportError:\n print(\"no tomllib\"); sys.exit(0)\n"
      "for p in sys.argv[1:]: print(json.dumps(tomllib.load(open(p, \"rb\"))))'";
  // The quotes keep each path one argument as long as it holds no single quote itself, which is
  // true of the fixture's paths.
  for (const fs::path& p : paths) cmd += " '" + p.string() + "'";
  cmd += " 2>&1";
  skip = false;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    skip = true;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = ::pclose(f);
  // A missing tomllib is reported by text with exit code 0. Any other failure shows as a non-zero
  // code, for example the shell's 127 when there is no python3.
  if (rc != 0 || out == "no tomllib\n") {
    skip = true;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  // json.dumps escapes line breaks inside strings, so each line is one whole document, in the
  // order of paths.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ConfigFileTest, IndependentReaderSeesTheSameValues) {
  Config c = *Generate("alpha", kPSK);
  c.Relay = true;
  c.ListenPort = 65535;
  c.Services = {{"web", "tcp", 80}, {"dns", "udp", 53}};
  // The first name holds a quote, a backslash, a two-byte UTF-8 character and a tab, and so covers
  // escaped and unescaped output. The second peer has only the two fields that are always written.
  c.Peers = {
      {"b\"o\\b \xc3\xa9\t",
       kBobPub,
       {"192.0.2.1:7000", "[2001:db8::1]:7000"},
       {{"ssh", "tcp", 22}},
       "relay.example.com:443"},
      {"carol", kCarolPub, {}, {}, ""},
  };
  c.TLSListen = ":8443";
  c.PortMapping = true;
  c.RelayRate = "10MB";
  c.RelayRatePerPeer = "1MB";
  ASSERT_TRUE(c.Validate().has_value());
  fs::path p = dir_ / "full.toml";
  ASSERT_TRUE(c.Save(p).has_value());
  // A minimal configuration: optional keys are absent, relay is written even when false.
  Config m = *Generate("n", kPSK);
  fs::path pm = dir_ / "minimal.toml";
  ASSERT_TRUE(m.Save(pm).has_value());

  bool skip = false;
  std::vector<std::string> got = ReadWithTomllib({p, pm}, skip);
  if (skip) GTEST_SKIP() << "python3 with tomllib not available";
  ASSERT_EQ(got.size(), 2u);

  using nlohmann::json;
  // Built by hand from the expected values. Carol has no endpoints, tls_endpoint or services
  // entry, since empty fields are left out of the file; a key written needlessly would break the
  // equality.
  json want = {
      {"name", c.Name},
      {"private_key", c.PrivateKey},
      {"network_psk", kPSK},
      {"listen_port", 65535},
      {"relay", true},
      {"tls_listen", ":8443"},
      {"port_mapping", true},
      {"relay_rate", "10MB"},
      {"relay_rate_per_peer", "1MB"},
      {"services", json::array({{{"name", "web"}, {"proto", "tcp"}, {"port", 80}},
                                {{"name", "dns"}, {"proto", "udp"}, {"port", 53}}})},
      {"peers",
       json::array({
           {{"name", "b\"o\\b \xc3\xa9\t"},
            {"pubkey", kBobPub},
            {"endpoints", {"192.0.2.1:7000", "[2001:db8::1]:7000"}},
            {"tls_endpoint", "relay.example.com:443"},
            {"services", json::array({{{"name", "ssh"}, {"proto", "tcp"}, {"port", 22}}})}},
           {{"name", "carol"}, {"pubkey", kCarolPub}},
       })},
  };
  // JSON objects compare without regard to the order of their keys, so the order in which the
  // encoder writes them is not tested here.
  EXPECT_EQ(json::parse(got[0]), want);
  EXPECT_EQ(json::parse(got[1]), (json{{"name", "n"},
                                       {"private_key", m.PrivateKey},
                                       {"network_psk", kPSK},
                                       {"listen_port", 7000},
                                       {"relay", false}}));
}

}  // namespace
}  // namespace veln::config
