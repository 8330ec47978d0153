// velnctl update [version] [flags]: installs a signed release of velnd and velnctl from the
// release server. The work is done by the updater package; this file resolves the options.
//
// Each option comes from its flag when given, otherwise from a non-empty environment
// variable, otherwise from its default. The API token's value from the environment is applied
// after parsing so that the flag listing (-h) never shows it. One exception to that order: an
// explicit -pubkey switches off VELN_ALLOW_UNSIGNED, so that a key the operator names is
// always required; only the -allow-unsigned flag itself lets a release without signature pass
// beside it. A release older than this build's version needs -allow-downgrade.
#include <cstdlib>
#include <span>
#include <string>

#include "base/flags.h"
#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/commands.h"
#include "updater/updater.h"

namespace veln::velnctl {
namespace {

// Shortens the per-request time limit for the end-to-end tests (milliseconds, below the
// normal limit); nothing else reads it.
constexpr char kTestTimeoutEnv[] = "VELN_UPDATE_TEST_TIMEOUT_MS";

std::string getenvOr(const Getenv& getenv, const char* name, std::string_view fallback) {
  std::string v = getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

base::Result<updater::Options> resolveUpdateOptions(std::span<const std::string> args,
                                                    const Getenv& getenv, std::ostream& err,
                                                    std::ostream* help_out) {
  updater::Options o;
  base::FlagSet fs("update", base::FlagErrorHandling::kContinueOnError);
  fs.SetOutput(err);
  if (help_out != nullptr) setupFlags(fs, Streams{-1, *help_out, err});
  fs.StringVar(&o.base_url, "gitea-base",
               getenvOr(getenv, "VELN_GITEA_BASE", updater::DefaultBaseURL()), "Gitea base URL");
  fs.StringVar(&o.repo, "repo", getenvOr(getenv, "VELN_REPO", updater::DefaultRepo()),
               "Gitea <owner>/<repo>");
  fs.StringVar(&o.install_dir, "install-dir",
               getenvOr(getenv, "VELN_INSTALL_DIR", updater::kDefaultInstallDir),
               "directory to install velnd/velnctl into");
  fs.StringVar(&o.pubkey, "pubkey", getenvOr(getenv, "VELN_PUBKEY", updater::DefaultPubkey()),
               "minisign public key to verify the release against");
  fs.StringVar(&o.service, "service", getenvOr(getenv, "VELN_SERVICE", ""),
               "systemd unit to restart after install");
  fs.StringVar(&o.token, "token", "", "Gitea API token (private repo)");
  fs.BoolVar(&o.allow_unsigned, "allow-unsigned", getenv("VELN_ALLOW_UNSIGNED") == "1",
             "install without verifying a minisign signature (integrity-only)");
  fs.BoolVar(&o.allow_downgrade, "allow-downgrade", false,
             "install a release older than the installed version");
  base::Status st = fs.Parse(args);
  if (!st) return base::Fail(std::move(st.error()));
  // A key given on the command line is meant to be checked: VELN_ALLOW_UNSIGNED, a setting of
  // the environment, does not waive it (an explicit -allow-unsigned does).
  if (fs.IsSet("pubkey") && !o.pubkey.empty() && !fs.IsSet("allow-unsigned")) {
    o.allow_unsigned = false;
  }
  if (!fs.IsSet("token")) o.token = getenv("GITEA_TOKEN");
  if (fs.Args().size() > 1) {
    std::string extra;
    for (size_t i = 1; i < fs.Args().size(); ++i) extra += " " + base::Quote(fs.Args()[i]);
    return base::Fail(base::StrCat("update takes at most one argument, the version; got", extra,
                                   " after ", base::Quote(fs.Args()[0]),
                                   " (flags must come before the version)"));
  }
  if (!fs.Args().empty()) o.version = fs.Args().front();
  return o;
}

int cmdUpdate(std::span<const std::string> args, const Streams& io) {
  base::Result<updater::Options> opts = resolveUpdateOptions(args, processEnv, io.err, &io.out);
  if (!opts) {
    if (opts.error().Has(base::ErrHelp())) return 0;  // the help is printed
    return fatalIf(base::Fail(std::move(opts.error())), io.err);
  }
  updater::System sys;
  const std::string test_timeout = processEnv(kTestTimeoutEnv);
  if (!test_timeout.empty()) {
    char* end = nullptr;
    const long long ms = std::strtoll(test_timeout.c_str(), &end, 10);
    if (*end == '\0' && ms > 0 && std::chrono::milliseconds(ms) < sys.limits.timeout) {
      sys.limits.timeout = std::chrono::milliseconds(ms);
    }
  }
  base::Status st = updater::Run(io.out, *opts, sys);
  io.out.flush();
  return fatalIf(st, io.err);
}

}  // namespace veln::velnctl
