// Release versions as velnctl update compares them: dotted decimal numbers with an optional
// leading "v", then an optional pre-release after "-" and build information after "+"
// ("v2.5.0", "2.6", "v3.0.0-rc.2", "v2.5.1+7f3a"). Numbers compare by value and a missing
// number counts as 0, so "v2.5" and "2.5.0" are the same version; a pre-release comes before
// its release ("v3.0.0-rc.2" < "v3.0.0"), pre-releases compare identifier by identifier
// (numbers by value and before words, "rc.2" < "rc.10" < "rc.a"), and build information is
// not compared.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veln::updater {

struct Version {
  std::vector<uint64_t> numbers;
  std::vector<std::string> pre_release;  // empty: a release
};

// nullopt when text is not a version of the form above.
std::optional<Version> parseVersion(std::string_view text);

// Negative, zero or positive as a is older than, the same as or newer than b.
int compareVersions(const Version& a, const Version& b);

// Refuses a release older than the installed version, or one of either version that cannot be
// compared, unless allow_downgrade (a downgrade then says so on out); a release of the same
// version is allowed (it is installed again). Errors: "release %s is older than the installed
// %s (pass -allow-downgrade to install it)", "cannot compare release version %q with the
// installed %s (pass -allow-downgrade to install it)".
base::Status checkNotOlder(std::string_view release, std::string_view installed,
                           bool allow_downgrade, std::ostream& out);

}  // namespace veln::updater
