/*
 * Configures a macOS host in two ways: the address and the route by running ifconfig and route
 * through run_, split DNS by writing or deleting the file that resolverFile names. The DNS methods
 * therefore run no command and ignore the interface name. File system failures go through fsError,
 * which keeps the errno in the returned error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "netcfg/netcfg.h"

namespace veln::netcfg {
namespace {

base::Error fsError(std::string_view op, const std::filesystem::path& path, int err) {
  return base::Wrap("netcfg", base::Error::FromErrno(base::StrCat(op, " ", path.string()), err));
}

// Creates `dir` and any missing parents with mode 0755.
base::Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return base::Fail(fsError("mkdir", at, errno));
  }
  // mkdir reports EEXIST for a plain file as well, so the loop alone does not prove that the last
  // component is a directory.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return base::Fail(fsError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fsError("mkdir", dir, ENOTDIR));
  return {};
}

}  // namespace

darwinConfigurator::darwinConfigurator(Runner runner, std::filesystem::path root)
    : run_(std::move(runner)), root_(std::move(root)) {}

base::Status darwinConfigurator::ConfigureInterface(const std::string& ifname,
                                                    const base::IPAddr& overlay) {
  if (base::Status st = run_("ifconfig", {ifname, "inet6", overlay.String(), "prefixlen", "128"});
      !st) {
    return st;
  }
  return run_("route", {"-n", "add", "-inet6", kOverlayPrefix, "-interface", ifname});
}

base::Status darwinConfigurator::RemoveRoute(const std::string& ifname) {
  return run_("route", {"-n", "delete", "-inet6", kOverlayPrefix, "-interface", ifname});
}

// macOS takes the name of a file in this directory as the domain it applies to; with root "/" the
// path is /etc/resolver/veln.
std::filesystem::path darwinConfigurator::resolverFile() const {
  return root_ / "etc/resolver" / kDomain;
}

base::Status darwinConfigurator::RegisterDNS(const std::string&, const base::IPAddr& resolver,
                                             uint16_t port) {
  const std::filesystem::path file = resolverFile();
  if (base::Status st = makeDirs(file.parent_path()); !st) return st;
  const std::string text = base::StrCat("nameserver ", resolver.String(), "\nport ", port, "\n");
  // O_TRUNC makes a repeated registration replace the earlier content. The mode takes effect only
  // when the file is created.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fsError("open", file, errno));
  size_t done = 0;
  // write may accept just part of the text, so done marks where the next call resumes; an
  // interrupted call is repeated from the same place.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so the reason for the failed write is saved first.
      int err = errno;
      close(fd);
      return base::Fail(fsError("write", file, err));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && errno != EINTR) return base::Fail(fsError("close", file, errno));
  return {};
}

base::Status darwinConfigurator::RevertDNS(const std::string&) {
  const std::filesystem::path file = resolverFile();
  if (unlink(file.c_str()) != 0 && errno != ENOENT)
    return base::Fail(fsError("remove", file, errno));
  return {};
}

}  // namespace veln::netcfg
