/*
 * Runs the port mapping cycle and decides what is reported and how long to wait. Run calls
 * mapOnce, which finds the gateway, tries mapPCP and falls back to mapNATPMP; both build a
 * request, pass it with a matcher to the exchange hook and parse the accepted answer. The last
 * reported endpoint lives in Run, while the PCP nonce lives in the Mapper and so survives from one
 * cycle to the next. NewMapper fills the hooks with the real network, clock and random functions.
 */
#include "portmapper/portmapper.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "portmapper/gateway.h"
#include "portmapper/natpmp.h"
#include "portmapper/pcp.h"

namespace veln::portmapper {

// A static inside the function is built on the first call, so the error can be used during the
// start-up of other files whatever their initialisation order.
const base::Error& ErrNoGateway() {
  static const base::Error e("portmapper: no IPv4 default gateway");
  return e;
}

const base::Error& ErrRefused() {
  static const base::Error e("portmapper: gateway refused the mapping");
  return e;
}

const base::Error& ErrCanceled() {
  static const base::Error e("context canceled");
  return e;
}

// Takes the prefix from ErrRefused() itself, so the text and the wrapped error cannot drift apart.
base::Error refusedError(std::string_view detail) {
  return base::WrapText(base::StrCat(ErrRefused().text(), ": ", detail), ErrRefused());
}

std::string hexByte(uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  // The high digit is left out when it is zero: 0x81 gives 8 and 1, while 5 gives "0x5" and not
  // "0x05".
  if (b >= 16) out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 15]);
  return out;
}

std::string leaseText(std::chrono::seconds lease) {
  const int64_t total = lease.count();
  // The operators bind from left to right: for 3661, 3661 % 3600 is 61 and 61 / 60 is 1 minute,
  // with 1 second left. Smaller units are printed even when zero, so 7200 becomes "2h0m0s".
  const int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return base::StrCat(h, "h", m, "m", s, "s");
  if (m > 0) return base::StrCat(m, "m", s, "s");
  return base::StrCat(s, "s");
}

base::Duration renewInterval(base::Duration lifetime) {
  // The floor keeps Run from renewing in a tight loop: a lifetime of 0 would otherwise give no
  // wait at all. The template argument is needed because the two values may have different
  // duration types.
  return std::max<base::Duration>(lifetime / 2, kMinRenewWait);
}

bool routableExternal(const base::IPAddr& addr) {
  const base::IPAddr a = addr.Unmap();
  // A default-constructed address has no family to judge, so it is turned away first.
  if (!a.IsValid()) return false;
  if (a.Is4()) {
    const std::array<uint8_t, 4> b = a.As4();
    // The mask keeps the top two bits of the second octet, which are 01 for 64 to 127: 127 & 0xc0
    // is 64 and refused, 128 & 0xc0 is 128 and passes.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // 100.64.0.0/10, carrier-grade NAT
  }
  // IsMulticast covers the link-local multicast ranges too.
  return !(a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() ||
           a.IsUnspecified());
}

Mapper::Mapper(uint16_t internal_port, base::Logger& log, Hooks hooks)
    : internal_port_(internal_port), log_(log), hooks_(std::move(hooks)) {}

void Mapper::Run(std::stop_token stop, const ReportFn& report) {
  // The endpoint last given to report, empty when none is held. It is what makes repeated failures
  // and unchanged renewals silent.
  base::AddrPort reported;
  for (;;) {
    base::Result<Mapping> m = mapOnce(stop);
    // A stop during the cycle ends the loop at once: the daemon is going away, and telling the
    // manager about a "loss" now would only put a misleading line in the log.
    if (stop.stop_requested()) return;
    base::Duration next;
    if (!m) {
      if (m.error().Has(ErrNoGateway())) {
        log_.Debug("port mapping unavailable: no default gateway");
      } else {
        log_.Debug("port mapping attempt failed", {{"err", m.error()}});
      }
      if (reported.IsValid()) {
        // Cleared along with the report, so the next failed cycle finds nothing to withdraw.
        reported = base::AddrPort();
        report(reported);
      }
      next = hooks_.retry_wait;
    } else {
      log_.Info(
          "port mapping active",
          {{"external", m->external}, {"proto", m->proto}, {"lease", leaseText(m->lifetime)}});
      // Only the endpoint is compared; a new lifetime, or a switch between PCP and NAT-PMP with
      // the same endpoint, is logged but not reported.
      if (m->external != reported) {
        reported = m->external;
        report(reported);
      }
      next = hooks_.renew_every(m->lifetime);
    }
    if (!hooks_.wait(stop, next)) return;
  }
}

base::Result<Mapping> Mapper::mapOnce(std::stop_token stop) {
  base::Result<base::IPAddr> gw = hooks_.gateway();
  if (!gw) return base::Fail(gw.error());
  base::Result<Mapping> pcp = mapPCP(stop, *gw);
  if (pcp) return pcp;
  // Without this check a stop during the PCP exchange would still start a NAT-PMP request.
  if (stop.stop_requested()) return pcp;
  log_.Debug("pcp mapping failed; trying nat-pmp", {{"gateway", *gw}, {"err", pcp.error()}});
  // The PCP error has been logged by now; the caller gets the NAT-PMP result alone.
  return mapNATPMP(stop, *gw);
}

base::Result<Mapping> Mapper::mapPCP(std::stop_token stop, const base::IPAddr& gateway) {
  base::Result<base::IPAddr> local = hooks_.local_addr(gateway);
  if (!local) return base::Fail(local.error());
  // The flag is set only after the hook succeeds, so a failed random source is asked again in the
  // next cycle and no request goes out with the all-zero initial nonce.
  if (!has_nonce_) {
    base::Result<Nonce> n = hooks_.nonce();
    if (!n) return base::FailWrap("portmapper: pcp nonce", n.error());
    pcp_nonce_ = *n;
    has_nonce_ = true;
  }
  const std::vector<uint8_t> req =
      buildPCPMap(*local, internal_port_, internal_port_, kRequestedLifetime, pcp_nonce_);
  // The matcher captures this copy by value and therefore does not depend on the Mapper.
  const Nonce nonce = pcp_nonce_;
  base::Result<std::vector<uint8_t>> resp = hooks_.exchange(
      stop, gateway, req, [nonce](std::span<const uint8_t> r) { return pcpAnswers(r, nonce); });
  if (!resp) return base::Fail(resp.error());
  return parsePCPMap(*resp, pcp_nonce_);
}

base::Result<Mapping> Mapper::mapNATPMP(std::stop_token stop, const base::IPAddr& gateway) {
  const uint16_t port = internal_port_;
  const std::vector<uint8_t> req = buildNATPMPMap(port, port, kRequestedLifetime);
  base::Result<std::vector<uint8_t>> resp = hooks_.exchange(
      stop, gateway, req, [port](std::span<const uint8_t> r) { return natpmpMapAnswers(r, port); });
  if (!resp) return base::Fail(resp.error());
  base::Result<NATPMPMapping> m = parseNATPMPMap(*resp, port);
  if (!m) return base::Fail(m.error());

  // The mapping answer carries the port and lifetime but no address, hence the second request. If
  // it fails, the cycle counts as failed even though the port was granted.
  resp = hooks_.exchange(stop, gateway, kNATPMPAddrRequest, natpmpAddrAnswers);
  if (!resp) return base::Fail(resp.error());
  base::Result<base::IPAddr> addr = parseNATPMPExternalAddr(*resp);
  if (!addr) return base::Fail(addr.error());
  return Mapping{base::AddrPort(*addr, m->external_port), std::chrono::seconds(m->lifetime),
                 "natpmp"};
}

namespace {

bool waitFor(std::stop_token stop, base::Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this variable; the wait ends on the timeout or on the stop token. The
  // constant false predicate makes a spurious wakeup go back to waiting.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

base::Duration retryWaitFromEnv() {
  const char* v = std::getenv("VELN_PORTMAP_RETRY_FOR_TEST");
  if (v == nullptr) return kRetryWait;
  const std::string_view text(v);
  int seconds = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number, so "30s" is rejected because parsing stops at the s, and an
  // empty value fails in from_chars. The upper bound means the variable can shorten the wait but
  // not lengthen it.
  if (ec != std::errc() || p != text.data() + text.size() || seconds < 1 ||
      std::chrono::seconds(seconds) > kRetryWait) {
    return kRetryWait;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Mapper NewMapper(uint16_t internal_port, base::Logger& log) {
  Mapper::Hooks h;
  h.exchange = udpExchange;
  h.gateway = defaultGateway;
  h.local_addr = localAddrToward;
  h.nonce = newPCPNonce;
  h.renew_every = renewInterval;
  h.wait = waitFor;
  // Read once here; changing the variable later does not affect this Mapper.
  h.retry_wait = retryWaitFromEnv();
  return Mapper(internal_port, log, std::move(h));
}

}  // namespace veln::portmapper
