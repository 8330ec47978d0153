/*
 * Turns version text into numbers and pre-release identifiers, orders two such results, and uses
 * that order to decide whether a release may replace what is installed. parseVersion gives nullopt
 * for text it cannot read, and checkNotOlder parses both sides first, so it calls compareVersions
 * only when both could be read. No state is kept between calls. The helpers work on views into the
 * caller's text, and parseVersion copies the identifiers so that a Version does not depend on that
 * text.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>

namespace veln::updater {
namespace {

// all_of is true for an empty range, so the empty check is what rejects an empty string.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of s between the dots; nullopt when one of them is empty.
std::optional<std::vector<std::string_view>> dotted(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // A trailing dot is caught on the next pass: "1." yields "1", then an empty rest.
    if (part.empty()) return std::nullopt;
    parts.push_back(part);
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Pre-release identifiers: numeric ones by value (compared as digit strings, so no size
// limit), before alphanumeric ones, which compare as text.
int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool na = allDigits(a), nb = allDigits(b);
  if (na && nb) {
    // For "00" the search gives npos, which min turns into the size, so zeros strip to nothing and
    // compare equal. After stripping, the longer string is the larger number: "2" is below "10".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string pass() { return " (pass -allow-downgrade to install it)"; }

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build information is cut first because it may hold a dash: "1.0+a-b" must become "1.0", not
  // gain a pre-release "b".
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (plus + 1 == text.size()) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  auto numbers = dotted(text);
  if (!numbers) return std::nullopt;
  for (std::string_view n : *numbers) {
    uint64_t value = 0;
    if (!allDigits(n)) return std::nullopt;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
    // A number beyond uint64_t, such as 18446744073709551616, makes from_chars report an error,
    // and the whole text is refused.
    if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
    v.numbers.push_back(value);
  }
  if (!pre.empty()) {
    auto ids = dotted(pre);
    if (!ids) return std::nullopt;
    for (std::string_view id : *ids) v.pre_release.emplace_back(id);
  }
  return v;
}

int compareVersions(const Version& a, const Version& b) {
  const size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const size_t m = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < m; ++i) {
    if (int c = compareIdentifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the shorter list is older: "rc" comes before "rc.1".
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

base::Status checkNotOlder(std::string_view release, std::string_view installed,
                           bool allow_downgrade, std::ostream& out) {
  const std::optional<Version> r = parseVersion(release);
  const std::optional<Version> i = parseVersion(installed);
  // Versions that cannot be read pass here too, without a message, since their order is unknown.
  if (allow_downgrade) {
    if (r && i && compareVersions(*r, *i) < 0) {
      out << "update: downgrading from " << installed << " to " << release
          << " (-allow-downgrade)\n";
    }
    return {};
  }
  if (!r || !i) {
    return base::Fail(base::StrCat("cannot compare release version ", base::Quote(release),
                                   " with the installed ", installed, pass()));
  }
  if (compareVersions(*r, *i) < 0) {
    return base::Fail(
        base::StrCat("release ", release, " is older than the installed ", installed, pass()));
  }
  return {};
}

}  // namespace veln::updater
