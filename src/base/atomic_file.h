// Atomic replacement of a file that another process may read at any moment.
//
// WriteFileAtomic creates ".<name>.tmp<random digits>" exclusively (mode 0600) in the directory
// of path, sets its mode to mode, writes all of data, fsyncs and closes it, then renames it over
// path. A reader opening path sees either the complete old or the complete new content. On any
// failure the temporary file is removed, the old file is left untouched, and the error of the
// failing step is returned with its errno ("write /d/.veln.toml.tmp123: no space left on
// device"). A symbolic link at path is replaced, not followed. The directory is not synced.
//
// When path is a regular file, the new file keeps its owner and group: root editing a file that
// a service account owns must not leave behind a file that account can no longer read. If the
// owner cannot be kept (a user replacing another user's file) the write fails with
// "chown <tmp>: operation not permitted" before anything is replaced; a group that cannot be
// kept is let go (the new file's mode decides what the group may do).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"

namespace veln::base {

Status WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       mode_t mode);
inline Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                              mode_t mode) {
  return WriteFileAtomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      mode);
}

}  // namespace veln::base
