// The configuration file holds the private key and the network key: refuse to use it when group
// or others have any access, since anyone who can read it can impersonate the node.
#include <sys/stat.h>

#include <cstdio>

#include "config/config.h"

namespace veln::config {

base::Status checkConfigPerm(const std::filesystem::path& path, mode_t mode) {
  if ((mode & 077) == 0) return {};
  char octal[16];
  std::snprintf(octal, sizeof octal, "0%o", static_cast<unsigned>(mode & 0777));
  return base::Fail(base::StrCat("config: ", path.string(), " has insecure permissions ", octal,
                                 " (holds the private key and PSK); run: chmod 600 ",
                                 path.string()));
}

}  // namespace veln::config
