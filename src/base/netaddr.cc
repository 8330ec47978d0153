/*
 * Turns address text into IPAddr and AddrPort values and back, classifies addresses, and orders
 * and hashes them. IPAddr::Parse picks the IPv4 or IPv6 parser by the first telling character;
 * both fill bytes in network order, and IPv4 is kept in its mapped 16-byte form with the kind held
 * apart in bits_. AddrPort::Parse splits off the port and hands the rest to IPAddr::Parse.
 * Failures come back as an Error that quotes the whole input, so helpers that work on a part of
 * the text are still given all of it.
 */
#include "base/netaddr.h"

#include <cstring>
#include <optional>

namespace veln::base {
namespace {

// Parse errors read "ParseAddr("<input>"): <reason>", with " (at "<rest>")" when the reason
// points at a place in the input.
Error parseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = StrCat("ParseAddr(", Quote(in), "): ", msg);
  if (!at.empty()) text += StrCat(" (at ", Quote(at), ")");
  return Error(std::move(text));
}

// Parses the dotted quad in in[off, end) into out[0..3]. Octets are decimal 0..255 without
// leading zeros; exactly four of them.
std::optional<Error> parseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  // The range is passed beside the full text so that an embedded IPv4 tail is reported with the
  // whole address.
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int dig_len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0: "0" passes, "00" and "01" do not.
      if (dig_len == 1 && val == 0) {
        return parseAddrError(in, "IPv4 field has octet with leading zero");
      }
      // val is at most 255 here, so the result is at most 2559 and cannot overflow.
      val = val * 10 + (c - '0');
      ++dig_len;
      if (val > 255) return parseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a dot at the start, at the end or after another dot, so each stored octet had a
      // digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return parseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return parseAddrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return parseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // The last octet has no dot after it, so three dots are enough and out[3] is stored after the
  // loop. Empty input ends here too.
  if (pos < 3) return parseAddrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

Result<IPAddr> parseIPv4(std::string_view in) {
  std::array<uint8_t, 4> b{};
  if (auto err = parseIPv4Fields(in, 0, in.size(), b.data())) return std::unexpected(*err);
  return IPAddr::V4(b);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are written from the front of ip while the position of "::" is remembered; the bytes
// after it move to the end once their number is known.
Result<IPAddr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The first '%' starts the zone, so "fe80::1%a%b" has the zone "a%b".
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return std::unexpected(parseAddrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::" in ip
  // A leading "::" is taken here because the loop expects each group to start with a digit.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return IPAddr::V6(ip, zone);
  }

  // i is the next byte to write: two per hex group, four for an IPv4 tail.
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      // The fifth digit is refused even when the leading ones are zeros.
      if (off > 3) {
        return std::unexpected(parseAddrError(in, "each group must have 4 or less digits", s));
      }
      if (acc > 0xffff) {
        return std::unexpected(parseAddrError(in, "IPv6 field has value >=2^16", s));
      }
    }
    if (off == 0) {
      return std::unexpected(
          parseAddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // A dot after the digits starts an embedded IPv4 tail, which must fill the last 4 bytes.
    if (off < s.size() && s[off] == '.') {
      // Without "::" nothing can shift later, so the tail has to start at byte 12, after six
      // groups.
      if (ellipsis < 0 && i != 12) {
        return std::unexpected(parseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      // With "::" the tail may start earlier but must still fit: seven groups put i at 14, and 14
      // + 4 > 16.
      if (i + 4 > 16) {
        return std::unexpected(parseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = parseIPv4Fields(in, end - s.size(), end, ip.data() + i)) {
        return std::unexpected(*err);
      }
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') {
      return std::unexpected(parseAddrError(in, "unexpected character, want colon", s));
    }
    // Refuses "1:", and also makes sure that s[0] exists after the colon is removed.
    if (s.size() == 1) {
      return std::unexpected(parseAddrError(in, "colon must be followed by more characters", s));
    }
    s = s.substr(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::unexpected(parseAddrError(in, "multiple :: in address", s));
      // Only the place is noted; how many zeros belong here depends on the groups still to come.
      ellipsis = i;
      s = s.substr(1);
      if (s.empty()) break;
    }
  }
  // Sixteen bytes are full but text is left, such as the "9" of a ninth group.
  if (!s.empty()) return std::unexpected(parseAddrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return std::unexpected(parseAddrError(in, "address string too short"));
    int n = 16 - i;
    // Runs backwards because source and target may overlap. For "2001:db8::1" i is 6, ellipsis 4
    // and n 10: bytes 5 and 4 move to 15 and 14, then bytes 4 to 13 are zeroed.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::memset(ip.data() + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    // s is empty by now, so this error carries no "(at ...)" part.
    return std::unexpected(
        parseAddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return IPAddr::V6(ip, zone);
}

void appendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

void appendDottedQuad(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    appendDecimal(out, b[i]);
  }
}

void appendHex16(std::string& out, uint16_t v) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but keeps the last digit: 0x0042 gives "42" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

// Combines a value into a running hash (the 64-bit mix from boost::hash_combine's successors).
size_t mix(size_t h, size_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

IPAddr IPAddr::V4(const std::array<uint8_t, 4>& b) {
  IPAddr a;
  // The mapped prefix lets As16() return the bytes as they are and lets the range checks read IPv4
  // from byte 12.
  a.b_[10] = 0xff;
  a.b_[11] = 0xff;
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  a.bits_ = 32;
  return a;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IPAddr a;
  a.b_ = b;
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.':
        return parseIPv4(text);
      case ':':
        return parseIPv6(text);
      case '%':
        return std::unexpected(parseAddrError(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return std::unexpected(parseAddrError(text, "unable to parse IP"));
}

bool IPAddr::Is4In6() const {
  // Plain IPv4 has the same prefix bytes, so the kind must be tested first.
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

// Does not check the kind; for other IPv6 addresses this is just their last four bytes.
std::array<uint8_t, 4> IPAddr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

// An empty zone removes the present one. The invalid value is returned unchanged, like IPv4.
IPAddr IPAddr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IPAddr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  return Is6() && zone_.empty() && b_ == std::array<uint8_t, 16>{};
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  if (a.Is6()) {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    return a.b_ == one;
  }
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    uint8_t b0 = a.b_[12], b1 = a.b_[13];
    // The mask keeps the high four bits, so 172.16 to 172.31 match and 172.32 does not.
    return b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168);
  }
  // Dropping the lowest bit accepts both fc and fd as first byte.
  if (a.Is6()) return (a.b_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  // Ten bits are fixed, so the second byte runs from 0x80 to 0xbf.
  if (a.Is6()) return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  if (a.Is6()) return a.b_[0] == 0xff;
  return false;
}

bool IPAddr::IsGlobalUnicast() const {
  // The invalid value fails each range check below and would otherwise count as global.
  if (!IsValid()) return false;
  IPAddr a = Unmap();
  if (a.Is4() && a.As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsPrivate() && !a.IsLinkLocalUnicast() &&
         !a.IsMulticast();
}

std::string IPAddr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    appendDottedQuad(out, b_.data() + 12);
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendDottedQuad(out, b_.data() + 12);
  } else {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
    int zero_start = -1, zero_len = 1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      // zero_len starts at 1, so a single zero group never qualifies, and the strict comparison
      // keeps the earlier run on a tie.
      if (j - i > zero_len) {
        zero_start = i;
        zero_len = j - i;
      }
      // The loop's ++i then lands on j, the group after the run.
      if (j > i) i = j - 1;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        i += zero_len - 1;
        continue;
      }
      // "::" already ends in a colon, so the group right after it gets none. With no run the sum
      // is 0, which i > 0 rules out.
      if (i > 0 && i != zero_start + zero_len) out.push_back(':');
      appendHex16(out, groups[i]);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  // The values 0, 32 and 128 give the order of the kinds directly.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return zone_ <=> o.zone_;
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(Error(StrCat("invalid AddrPort ", Quote(text), ": ", reason)));
  };
  // The last colon splits, so unbracketed "2001:db8::1:7000" gives an address and a port and fails
  // later for its missing brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("not an ip:port");
  std::string_view ip = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (ip.empty()) return fail("no IP");
  if (port.empty()) return fail("no port");
  bool bracketed = false;
  if (ip[0] == '[') {
    // In "[2001:db8::1]7000" the last colon lies inside the brackets, so the address part ends in
    // ':' and fails here.
    if (ip.size() < 2 || ip.back() != ']') return fail("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  uint32_t port_value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(StrCat("invalid port ", Quote(port)));
    port_value = port_value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so a long number cannot overflow. Leading zeros pass: "007" is 7.
    if (port_value > 0xffff) return fail(StrCat("invalid port ", Quote(port)));
  }
  Result<IPAddr> addr = IPAddr::Parse(ip);
  if (!addr) return fail(addr.error().text());
  if (bracketed && addr->Is4()) {
    return fail("square brackets can only be used with IPv6 addresses");
  }
  if (!bracketed && addr->Is6())
    return fail("IPv6 addresses must be surrounded by square brackets");
  return AddrPort(*std::move(addr), static_cast<uint16_t>(port_value));
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return StrCat(addr_.String(), ":", port_);
  return StrCat("[", addr_.String(), "]:", port_);
}

std::strong_ordering AddrPort::operator<=>(const AddrPort& o) const {
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return port_ <=> o.port_;
}

size_t IPAddrHash::operator()(const IPAddr& a) const {
  size_t h = a.Is4() ? 4 : (a.Is6() ? 6 : 0);
  std::array<uint8_t, 16> b = a.As16();
  uint64_t hi = 0, lo = 0;
  // Copied in the machine's byte order, so the hash can differ between machines and is not for
  // storing or sending.
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  h = mix(h, std::hash<uint64_t>{}(hi));
  h = mix(h, std::hash<uint64_t>{}(lo));
  if (!a.zone().empty()) h = mix(h, std::hash<std::string>{}(a.zone()));
  return h;
}

size_t AddrPortHash::operator()(const AddrPort& a) const {
  // Equal endpoints have equal address hashes and ports, as the default operator== requires.
  return mix(IPAddrHash{}(a.addr()), a.port());
}

}  // namespace veln::base
