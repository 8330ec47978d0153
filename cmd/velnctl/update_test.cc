// velnctl update's options: flag over environment over default, and flag errors.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cmd/velnctl/commands.h"

namespace veln::velnctl {
namespace {

using Env = std::map<std::string, std::string>;

// The resolved options as plain values, so one EXPECT_EQ compares all eight fields.
// allow_downgrade and installed_version are not copied; the downgrade test reads them directly.
struct Got {
  std::string version, base_url, repo, install_dir, pubkey, token, service;
  bool allow_unsigned = false;
  bool operator==(const Got&) const = default;
};

// Runs the option parser against a map instead of the process environment, so variables set on the
// build machine cannot change a result. A name missing from env reads as the empty string, the
// same as a variable set to nothing.
Got resolve(const std::vector<std::string>& args, const Env& env) {
  std::ostringstream err;
  base::Result<updater::Options> o = resolveUpdateOptions(
      args,
      [&](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      },
      err);
  EXPECT_TRUE(o.has_value()) << o.error().text();
  // EXPECT_TRUE does not leave the function, so without this return the next line would read a
  // value that is not there.
  if (!o) return {};
  return {o->version, o->base_url, o->repo, o->install_dir, o->pubkey, o->token, o->service,
          o->allow_unsigned};
}

TEST(UpdateOptionsTest, FlagThenEnvironmentThenDefault) {
  // Asked of the updater, so a changed default needs no edit here; the install directory is
  // spelled out in the rows.
  const std::string base(updater::DefaultBaseURL()), repo(updater::DefaultRepo()),
      key(updater::DefaultPubkey());
  // Values that differ from both the defaults and the flags below, so a wrong precedence shows in
  // the result.
  const Env full = {{"VELN_GITEA_BASE", "https://env.example"},
                    {"VELN_REPO", "env/repo"},
                    {"VELN_INSTALL_DIR", "/env/bin"},
                    {"VELN_PUBKEY", "ENVKEY"},
                    {"VELN_SERVICE", "env.service"},
                    {"GITEA_TOKEN", "envtoken"},
                    {"VELN_ALLOW_UNSIGNED", "1"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    Got want;
  };
  // The rows mix flag spellings: one dash or two, value after = or as the next argument. An empty
  // flag value is still a given value: "-pubkey=" over ENVKEY yields "", not the built-in key.
  const Case cases[] = {
      {"defaults", {}, {}, {"", base, repo, "/usr/local/bin", key, "", "", false}},
      {"environment",
       {},
       full,
       {"", "https://env.example", "env/repo", "/env/bin", "ENVKEY", "envtoken", "env.service",
        true}},
      {"flags win",
       {"-gitea-base", "https://flag.example", "-repo=flag/repo", "--install-dir", "/flag/bin",
        "-pubkey", "FLAGKEY", "-service", "flag.service", "-token", "flagtoken",
        "-allow-unsigned=false", "v2.6.0"},
       full,
       {"v2.6.0", "https://flag.example", "flag/repo", "/flag/bin", "FLAGKEY", "flagtoken",
        "flag.service", false}},
      {"empty environment counts as unset",
       {},
       {{"VELN_INSTALL_DIR", ""}, {"VELN_PUBKEY", ""}, {"GITEA_TOKEN", ""}},
       {"", base, repo, "/usr/local/bin", key, "", "", false}},
      {"an empty flag wins over the environment",
       {"-pubkey=", "-token="},
       full,
       {"", "https://env.example", "env/repo", "/env/bin", "", "", "env.service", true}},
      {"allow-unsigned only for exactly 1", {}, {{"VELN_ALLOW_UNSIGNED", "true"}},
       {"", base, repo, "/usr/local/bin", key, "", "", false}},
      {"allow-unsigned flag", {"-allow-unsigned"}, {},
       {"", base, repo, "/usr/local/bin", key, "", "", true}},
      {"the positional argument is the version", {"v1"}, {},
       {"v1", base, repo, "/usr/local/bin", key, "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.args, c.env), c.want);
  }
}

// A key named on the command line is always required; VELN_ALLOW_UNSIGNED does not waive it.
TEST(UpdateOptionsTest, ExplicitKeyWinsOverAllowUnsignedFromTheEnvironment) {
  const Env allow = {{"VELN_ALLOW_UNSIGNED", "1"}};
  const Env both = {{"VELN_ALLOW_UNSIGNED", "1"}, {"VELN_PUBKEY", "ENVKEY"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string pubkey;
    bool allow_unsigned;
  };
  // With VELN_ALLOW_UNSIGNED=1, "-pubkey K" gives false, but ENVKEY from the environment leaves it
  // true. -allow-unsigned as a flag gives true even beside -pubkey.
  const Case cases[] = {
      {"-pubkey beats VELN_ALLOW_UNSIGNED", {"-pubkey", "K"}, allow, "K", false},
      {"-pubkey and -allow-unsigned", {"-pubkey", "K", "-allow-unsigned"}, {}, "K", true},
      {"-allow-unsigned and -pubkey, either order", {"-allow-unsigned", "-pubkey=K"}, allow, "K",
       true},
      {"both from the environment", {}, both, "ENVKEY", true},
      {"an empty -pubkey names no key", {"-pubkey="}, allow, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = resolve(c.args, c.env);
    EXPECT_EQ(got.pubkey, c.pubkey);
    EXPECT_EQ(got.allow_unsigned, c.allow_unsigned);
  }
}

TEST(UpdateOptionsTest, DowngradeOnlyWithTheFlagAgainstThisBuildsVersion) {
  std::ostringstream err;
  // Answers empty for each name, so the results below come from flags and defaults.
  auto noEnv = [](const char*) { return std::string(); };
  base::Result<updater::Options> o = resolveUpdateOptions(std::vector<std::string>{}, noEnv, err);
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->allow_downgrade);
  EXPECT_EQ(o->installed_version, VELN_VERSION);
  o = resolveUpdateOptions(std::vector<std::string>{"-allow-downgrade", "v1.0.0"}, noEnv, err);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->allow_downgrade);
  EXPECT_EQ(o->version, "v1.0.0");
}

TEST(UpdateOptionsTest, ListingNeverShowsTheToken) {
  std::ostringstream err;
  base::Result<updater::Options> o = resolveUpdateOptions(
      std::vector<std::string>{"-h"},
      [](const char* name) {
        // The other variables share one value, so a search of the listing can tell the token from
        // them.
        return std::string(name) == "GITEA_TOKEN" ? "s3cret-token" : "from-env";
      },
      err);
  // Asking for help comes back as an error, with the listing written to err.
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().text(), "flag: help requested");
  EXPECT_NE(err.str().find("Usage of update:"), std::string::npos);
  // Shows that environment values do reach the listing as defaults; without this, the token's
  // absence below would prove little.
  EXPECT_NE(err.str().find("(default \"from-env\")"), std::string::npos);
  EXPECT_EQ(err.str().find("s3cret-token"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace veln::velnctl
