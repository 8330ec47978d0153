// The two checks a release passes before anything is installed: the minisign signature over
// SHA256SUMS, and the archive's SHA-256 against its line in SHA256SUMS.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/updater.h"

namespace veln::updater {

// Checks the signature of directory/SHA256SUMS (made with key) by running minisign there.
using Verifier = std::function<base::Status(const std::string& directory, const std::string& key)>;

// With a key and a signature: the signature must pass the verifier ("update: signature OK"),
// whether or not unsigned releases are allowed. With a key and no signature, or without a key:
// refused unless allow_unsigned, which prints a warning and goes on.
base::Status checkSignature(const std::string& directory, const std::string& key,
                            bool allow_unsigned, bool signature_present, const Verifier& verifier,
                            std::ostream& out);

// Runs `minisign -Vm SHA256SUMS -P <key>` in directory, so SHA256SUMS.minisig beside it is
// used.
base::Status minisignVerify(const std::string& directory, const std::string& key,
                            const System& sys);

// SHA256SUMS: every line of exactly two blank-separated fields is "<digest> <name>"; other
// lines are ignored and a later line for a name replaces an earlier one. Names are taken as
// written (a leading '*' is part of the name).
std::map<std::string, std::string, std::less<>> parseSHA256SUMS(std::string_view text);

// The SHA-256 of directory/name, as 64 lower-case hex digits, must equal the listed digest
// exactly.
base::Status verifyChecksum(const std::string& directory, const std::string& name,
                            const std::map<std::string, std::string, std::less<>>& sums);

}  // namespace veln::updater
