// The velnctl commands. Each cmd* function takes the arguments after its command word and the
// process streams and returns the exit status (see cli.h); the run* functions return the
// command's error instead, for the commands whose errors go through fatalUsage.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "base/error.h"
#include "cmd/velnctl/cli.h"
#include "config/config.h"
#include "updater/updater.h"

namespace veln::velnctl {

// show [-config veln.toml]: the identity block and the peer stanza of the configuration.
int cmdShow(std::span<const std::string> args, const Streams& io);

// Writes the identity block ("name:", "public key:", "overlay addr:") and the [[peers]]
// stanza another operator pastes into their configuration. Fails when the configuration's
// private key is unusable or out cannot be written.
base::Status showTo(std::ostream& out, const config::Config& cfg);

// init: writes the configuration of a new node (a new network, or joining one).
CmdStatus runInit(std::span<const std::string> args, const Streams& io);
int cmdInit(std::span<const std::string> args, const Streams& io);

// invite -endpoint ip:port [-config veln.toml]: prints an invitation for a new node.
CmdStatus runInvite(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int cmdInvite(std::span<const std::string> args, const Streams& io);

// status [-json] [-control path] and reload [-control path]: the daemon's snapshot, and a
// request to reload its configuration (status.cc).
int cmdStatus(std::span<const std::string> args, const Streams& io);
int cmdReload(std::span<const std::string> args, const Streams& io);

// update [version] [-gitea-base url] [-repo owner/name] [-install-dir dir] [-pubkey key]
// [-allow-unsigned] [-service unit] [-token token]: installs a release (update.cc). Every
// failure, a flag error included, ends with "error: ..." and exit status 1.
int cmdUpdate(std::span<const std::string> args, const Streams& io);

// The value of an environment variable, empty when unset.
using Getenv = std::function<std::string(const char* name)>;
// The update options from the flags, the environment and the defaults. Flag errors are
// printed to err with the listing and returned.
base::Result<updater::Options> resolveUpdateOptions(std::span<const std::string> args,
                                                    const Getenv& getenv, std::ostream& err);

}  // namespace veln::velnctl
