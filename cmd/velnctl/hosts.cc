// velnctl hosts: /etc/hosts lines for the node and its configured peers, for hosts where the
// .veln names cannot reach the node's resolver (no systemd-resolved, no forwarding resolver).
#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/atomic_file.h"
#include "base/flags.h"
#include "cmd/velnctl/commands.h"
#include "identity/keys.h"

namespace veln::velnctl {

// Turns a configuration into hosts-file lines and prints them or places them in a file between two
// marker lines. cmdHosts loads the configuration, hostsLines makes the node's line and one for
// each peer, and replaceHostsBlock builds the new content in memory from the old. Only then is the
// file written, in one atomic step, so a bad configuration or key ends the command with the file
// untouched.
base::Result<std::string> hostsLines(const config::Config& cfg) {
  base::Result<config::IdentityKeys> id = cfg.Identity();
  if (!id) return std::unexpected(id.error());
  std::ostringstream out;
  auto line = [&out](const identity::PublicKey& key, const std::string& name) {
    out << key.OverlayAddr().String() << "\t" << config::LowerName(name) << "." << kHostsDomain
        << "\n";
  };
  line(id->public_key, cfg.Name);
  for (const config::Peer& p : cfg.Peers) {
    base::Result<identity::PublicKey> key = identity::ParsePublicKey(p.PubKey);
    // One key that does not parse fails the whole list; a partial list would drop names from the
    // file unnoticed.
    if (!key) return std::unexpected(key.error());
    line(*key, p.Name);
  }
  return out.str();
}

// Copies the file line by line, leaving out marked blocks; the first one is replaced where it
// stands, and without one the block goes at the end. The lines argument must end with a line
// break, or the end marker would be glued to its last entry.
std::string replaceHostsBlock(std::string_view file, std::string_view lines) {
  std::string block;
  block += kHostsBegin;
  block += "\n";
  block += lines;
  block += kHostsEnd;
  block += "\n";

  std::string out;
  bool replaced = false;
  bool inside = false;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = file.find('\n', pos);
    // Without a final line break next is the file size, which ends the loop after this line.
    const size_t next = end == std::string_view::npos ? file.size() : end + 1;
    std::string_view line = file.substr(pos, (end == std::string_view::npos ? file.size() : end) - pos);
    pos = next;
    // Markers must match the whole line exactly. An end marker outside a block is copied like
    // other text.
    if (!inside && line == kHostsBegin) {
      inside = true;
      continue;
    }
    if (inside) {
      if (line == kHostsEnd) {
        inside = false;
        // Later blocks are dropped, so one block remains.
        if (!replaced) out += block;
        replaced = true;
      }
      continue;
    }
    out += line;
    // Adds the break a last line may lack, so that an appended block starts on its own line.
    out += "\n";
  }
  // A begin marker without its end: the rest of the file was the old block.
  if (inside && !replaced) {
    out += block;
    replaced = true;
  }
  if (!replaced) out += block;
  return out;
}

int cmdHosts(std::span<const std::string> args, const Streams& io) {
  base::FlagSet flags("hosts", base::FlagErrorHandling::kContinueOnError);
  setupFlags(flags, io);
  std::string path;
  std::string file;
  bool write = false;
  flags.StringVar(&path, "config", config::kDefaultPath, "config path");
  flags.BoolVar(&write, "write", false, "write the lines into the hosts file instead of printing them");
  flags.StringVar(&file, "file", "/etc/hosts", "hosts file that -write updates");
  if (std::optional<int> code = parseExitOnError(flags, args, io, /*no_args=*/true)) return *code;

  base::Result<config::Config> cfg = config::Load(path);
  if (!cfg) return fatalIf(std::unexpected(cfg.error()), io.err);
  base::Result<std::string> lines = hostsLines(*cfg);
  if (!lines) return fatalIf(std::unexpected(lines.error()), io.err);
  if (!write) {
    io.out << *lines;
    return fatalIf(flushOutput(io.out), io.err);
  }

  std::string old;
  mode_t mode = 0644;
  if (base::Result<std::string> content = readWholeFile(file)) {
    old = std::move(*content);
    // Keeps the permission bits and drops the file type: 0100640 becomes 0640.
    struct stat st;
    if (stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (std::error_code ec; std::filesystem::exists(file, ec)) {
    return fatalIf(std::unexpected(content.error()), io.err);
  }
  if (base::Status st = base::WriteFileAtomic(file, replaceHostsBlock(old, *lines), mode); !st) {
    return fatalIf(st, io.err);
  }
  io.err << "wrote " << std::count(lines->begin(), lines->end(), '\n') << " names to " << file
         << "\n";
  return 0;
}

}  // namespace veln::velnctl
