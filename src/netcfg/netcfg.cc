/*
 * Chooses the configurator at compile time: macOS's on Apple platforms, the Linux one otherwise.
 */
#include "netcfg/netcfg.h"

namespace veln::netcfg {

std::unique_ptr<Configurator> NewConfigurator(Runner runner) {
#ifdef __APPLE__
  return std::make_unique<darwinConfigurator>(std::move(runner));
#else
  return std::make_unique<linuxConfigurator>(std::move(runner));
#endif
}

}  // namespace veln::netcfg
