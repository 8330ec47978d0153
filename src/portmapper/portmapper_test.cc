/*
 * Drives the Mapper through whole renewal cycles with a simulated router and a fake clock, so
 * hours of leases pass without real waiting. The fixture's hooks record requests, waits, reports
 * and log lines, and the tests compare these records with the expected sequence. Router state is
 * changed between cycles by small functions that the wait hook runs, which is how losses,
 * recoveries and changed endpoints are staged. The last tests check the helper functions for
 * renewal time, address filtering and lease text directly.
 */
#include "portmapper/portmapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "portmapper/natpmp.h"
#include "portmapper/pcp.h"
#include "testing/fake_clock.h"

namespace veln::portmapper {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

base::IPAddr IP(std::string_view text) { return *base::IPAddr::Parse(text); }
// Like IP above, it needs valid text, because the parse result is dereferenced unchecked.
base::AddrPort EP(std::string_view text) { return *base::AddrPort::Parse(text); }

const base::IPAddr kGateway = IP("192.168.1.1");
const base::IPAddr kLocal = IP("192.168.1.20");
constexpr uint16_t kPort = 7000;

// The router on the far side of the exchange hook. It answers PCP MAP and NAT-PMP the way the
// RFCs describe, or stays silent, and can put other datagrams in front of its answer. The hook
// applies the mapper's matcher to what arrives, as the real exchange does.
class FakeGateway {
 public:
  // kSilent sends nothing to a PCP request, while kUnsupportedVersion sends an 8-byte answer that
  // the PCP matcher drops. Either way the PCP exchange fails and NAT-PMP gets its turn.
  enum class PCPMode { kAnswer, kSilent, kUnsupportedVersion };
  // False silences both protocols; natpmp below silences NAT-PMP alone.
  bool up = true;
  PCPMode pcp = PCPMode::kAnswer;
  bool natpmp = true;
  uint8_t pcp_result = 0;
  uint16_t natpmp_internal = 0;  // the internal port it claims in NAT-PMP answers; 0: the request's
  base::IPAddr external = IP("25.0.0.1");
  uint16_t external_port = 0;  // 0: the suggested one
  // The lifetime granted in both protocols, in seconds, whatever the request asked for.
  uint32_t grant = 7200;
  std::vector<std::vector<uint8_t>> before;  // arrive ahead of every answer
  // Requests are recorded even when no answer follows, so tests can count attempts against a dead
  // router.
  std::vector<std::vector<uint8_t>> requests;

  ExchangeFn Hook() {
    // Captures this, so the FakeGateway must outlive the hook. Fields changed between cycles take
    // effect at the next exchange.
    return [this](std::stop_token, const base::IPAddr& gw, std::span<const uint8_t> req,
                  const Matcher& answers) -> base::Result<std::vector<uint8_t>> {
      EXPECT_EQ(gw, kGateway);
      requests.emplace_back(req.begin(), req.end());
      // Copied so that adding the real answer does not change the list used for later exchanges.
      // The answer goes last, so the mapper has to get past the strays first.
      std::vector<std::vector<uint8_t>> arriving = before;
      if (std::optional<std::vector<uint8_t>> a = answer(req)) arriving.push_back(*a);
      // Keeps the reason for the latest drop. When nothing is accepted this reason is returned,
      // and the timeout error is used only when no datagram arrived.
      std::optional<base::Error> dropped;
      for (const auto& d : arriving) {
        base::Status st = answers(d);
        if (st) return d;
        dropped = st.error();
      }
      if (dropped) return base::Fail(*dropped);
      return base::Fail(
          base::Error::FromErrno("portmapper: read from 192.168.1.1:5351", ETIMEDOUT));
    };
  }

  size_t Count(uint8_t version) const {
    // The first byte is the protocol version: 2 for PCP, 0 for NAT-PMP.
    return std::count_if(requests.begin(), requests.end(),
                         [version](const auto& r) { return r[0] == version; });
  }

 private:
  std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> req) {
    if (!up) return std::nullopt;
    // Size and leading bytes together identify the request; one that matches no known form gets no
    // answer, as does one the settings silence.
    if (req.size() == kPCPMapSize && req[0] == 2) {
      if (pcp == PCPMode::kSilent) return std::nullopt;
      if (pcp == PCPMode::kUnsupportedVersion) {
        // What a NAT-PMP-only gateway sends back (RFC 6886 section 3.5): version 0, result 1.
        std::vector<uint8_t> r(8, 0);
        r[1] = 0x81;
        r[3] = 1;
        return r;
      }
      // Starting from the request echoes the nonce, protocol and internal port, which the mapper
      // compares with what it sent. The response-specific fields are then written over the copy.
      std::vector<uint8_t> r(req.begin(), req.end());
      r[1] = 0x81;
      r[3] = pcp_result;
      base::PutU32(r.data() + 4, grant);
      base::PutU32(r.data() + 8, 1234);  // epoch
      // In the request, bytes 8 to 23 hold the client address. The epoch has replaced the first
      // four, and the rest are reserved in a response, so they are cleared.
      std::fill(r.begin() + 12, r.begin() + 24, 0);
      // Offset 42 holds the suggested external port in the request and the assigned one in the
      // response.
      base::PutU16(r.data() + 42, external_port ? external_port : base::GetU16(&req[42]));
      const auto a = external.As16();
      std::copy(a.begin(), a.end(), r.begin() + 44);
      return r;
    }
    if (!natpmp) return std::nullopt;
    if (req.size() == kNATPMPMapRequestSize && req[0] == 0 && req[1] == 1) {
      std::vector<uint8_t> r(16, 0);
      r[1] = 0x81;
      base::PutU32(r.data() + 4, 1234);
      // The internal port sits at offset 4 in the request but at offset 8 in the answer, because
      // the answer's header is longer. A nonzero natpmp_internal makes the router answer for some
      // other port.
      base::PutU16(r.data() + 8, natpmp_internal ? natpmp_internal : base::GetU16(&req[4]));
      base::PutU16(r.data() + 10, external_port ? external_port : base::GetU16(&req[6]));
      base::PutU32(r.data() + 12, grant);
      return r;
    }
    if (req.size() == 2 && req[0] == 0 && req[1] == 0) {
      std::vector<uint8_t> r(12, 0);
      r[1] = 0x80;
      base::PutU32(r.data() + 4, 1234);
      // NAT-PMP carries a 4-byte address, so external must be IPv4 or IPv4-mapped when this branch
      // is reached.
      const auto a = external.Unmap().As4();
      std::copy(a.begin(), a.end(), r.begin() + 8);
      return r;
    }
    return std::nullopt;
  }
};

// Runs a Mapper against the fake gateway on a fake clock. Run's waits return at once after the
// clock was moved on; `between[i]` runs during the i-th wait (changing the router, say), and the
// wait after the last one reports a stop.
class MapperTest : public ::testing::Test {
 protected:
  MapperTest() : log_([this](std::string_view line) { lines_.emplace_back(line); }) {
    // The fallback and failure messages are logged at debug level; the tests that count them need
    // this.
    log_.SetLevel(base::Level::kDebug);
  }

  Mapper Make() {
    // The hooks capture the fixture, so a test can change its fields while the Mapper is running.
    Mapper::Hooks h;
    h.exchange = gw_.Hook();
    h.gateway = [this]() -> base::Result<base::IPAddr> {
      if (no_gateway_) return base::Fail(ErrNoGateway());
      return kGateway;
    };
    h.local_addr = [this](const base::IPAddr& gw) -> base::Result<base::IPAddr> {
      EXPECT_EQ(gw, kGateway);
      if (local_error_) return base::Fail(*local_error_);
      return kLocal;
    };
    h.nonce = [this]() -> base::Result<Nonce> {
      nonce_calls_++;
      if (nonce_error_) return base::Fail(*nonce_error_);
      Nonce n;
      // The first call fills the nonce with 0xa1, the second with 0xa2, so a nonce drawn again
      // would be visible in the requests.
      n.fill(static_cast<uint8_t>(0xa0 + nonce_calls_));
      return n;
    };
    h.renew_every = renewInterval;
    h.wait = [this](std::stop_token, base::Duration d) {
      waits_.push_back(d);
      clock_.Advance(d);
      const size_t i = waits_.size() - 1;
      // With n functions in between_, waits 0 to n-1 run one each and wait n returns false, which
      // gives n+1 cycles and n+1 recorded waits. The stop token itself is not fired.
      if (i >= between_.size()) return false;
      between_[i]();
      return true;
    };
    return Mapper(kPort, log_, std::move(h));
  }

  // Each run starts a fresh timeline of waits.
  void Run(std::vector<std::function<void()>> between = {}) {
    between_ = std::move(between);
    // Only the waits are reset. Reports, log lines, requests and the nonce count carry over, so a
    // test that calls Run twice clears whichever of these it compares afresh.
    waits_.clear();
    // A new Mapper holds no nonce and no reported endpoint, so each run begins as after a daemon
    // start.
    Mapper m = Make();
    std::stop_source stop;
    m.Run(stop.get_token(), [this](const base::AddrPort& ep) { reports_.push_back(ep); });
  }

  int Logged(std::string_view needle) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [needle](const auto& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  FakeGateway gw_;
  testing::FakeClock clock_;
  // Declared before log_, whose sink appends to it, so it is constructed earlier and destroyed
  // later than the logger.
  std::vector<std::string> lines_;
  base::Logger log_;
  std::vector<base::Duration> waits_;
  std::vector<base::AddrPort> reports_;
  std::vector<std::function<void()>> between_;
  bool no_gateway_ = false;
  // When set, the matching hook fails with this error instead of returning a value.
  std::optional<base::Error> local_error_, nonce_error_;
  int nonce_calls_ = 0;
};

// A between step that changes nothing; it is there to add one more cycle.
auto Nothing = [] {};

TEST_F(MapperTest, PCPMappingIsReportedOnceAndRenewedAtHalfTheLeaseWithTheSameNonce) {
  // Two steps make three cycles. The same endpoint comes back each time, so one report is
  // expected, with three waits of 7200 / 2 seconds.
  Run({Nothing, Nothing});
  EXPECT_EQ(reports_, std::vector<base::AddrPort>{EP("25.0.0.1:7000")});
  EXPECT_EQ(waits_, (std::vector<base::Duration>{hours(1), hours(1), hours(1)}));
  ASSERT_EQ(gw_.requests.size(), 3u);
  EXPECT_EQ(gw_.Count(0), 0u) << "no NAT-PMP while PCP works";
  EXPECT_EQ(nonce_calls_, 1);
  Nonce first;
  // The nonce begins at offset 24 of a MAP request. Rebuilding the request from the first one's
  // nonce and comparing it with all three shows that renewals repeat it byte for byte.
  std::copy_n(gw_.requests[0].begin() + 24, first.size(), first.begin());
  for (const auto& r : gw_.requests) EXPECT_EQ(r, buildPCPMap(kLocal, kPort, kPort, 7200, first));
  EXPECT_EQ(Logged("INFO port mapping active external=25.0.0.1:7000 proto=pcp lease=2h0m0s"), 3)
      << Log();
}

TEST_F(MapperTest, RenewalWaitFollowsTheGrantedLifetime) {
  struct Case {
    uint32_t grant;
    base::Duration want;
  };
  // Half of 3 s is 1500 ms, so halving must not round to whole seconds. Half of 1 s lands exactly
  // on the 500 ms floor.
  for (const Case& c : {Case{3600, seconds(1800)}, Case{1, milliseconds(500)},
                        Case{7200, seconds(3600)}, Case{3, milliseconds(1500)}}) {
    SCOPED_TRACE(c.grant);
    gw_.grant = c.grant;
    Run();
    ASSERT_EQ(waits_.size(), 1u);
    EXPECT_EQ(waits_[0], c.want);
  }
}

TEST_F(MapperTest, GatewayWithoutPCPFallsBackToNATPMPEveryCycle) {
  for (auto mode : {FakeGateway::PCPMode::kSilent, FakeGateway::PCPMode::kUnsupportedVersion}) {
    SCOPED_TRACE(static_cast<int>(mode));
    gw_.pcp = mode;
    // The fixture is shared by both modes, so the records of the first must go before the second
    // is counted.
    gw_.requests.clear();
    reports_.clear();
    lines_.clear();
    Run({Nothing});
    EXPECT_EQ(reports_, std::vector<base::AddrPort>{EP("25.0.0.1:7000")});
    // PCP first in every cycle, then the mapping and the address request.
    ASSERT_EQ(gw_.requests.size(), 6u);
    // Each cycle sends three requests, so the two cycles begin at indexes 0 and 3. PCP is tried
    // again in the second cycle although it failed in the first: the mapper does not remember
    // which protocol worked.
    for (size_t i : {0, 3}) {
      EXPECT_EQ(gw_.requests[i][0], 2);
      EXPECT_EQ(gw_.requests[i + 1], buildNATPMPMap(kPort, kPort, 7200));
      EXPECT_EQ(gw_.requests[i + 2].size(), 2u);
    }
    EXPECT_EQ(Logged("DEBUG pcp mapping failed; trying nat-pmp gateway=192.168.1.1 err="), 2)
        << Log();
    EXPECT_EQ(Logged("port mapping active external=25.0.0.1:7000 proto=natpmp lease=2h0m0s"), 2);
  }
}

TEST_F(MapperTest, PCPRefusalTriesNATPMP) {
  gw_.pcp_result = 2;  // NOT_AUTHORIZED
  Run();
  // The refusal applies to PCP alone, so the endpoint comes from NAT-PMP and the refusal is
  // visible only in the log.
  EXPECT_EQ(reports_, std::vector<base::AddrPort>{EP("25.0.0.1:7000")});
  EXPECT_EQ(Logged("err=\"portmapper: gateway refused the mapping: pcp result code 2\""), 1)
      << Log();
}

TEST_F(MapperTest, LossIsReportedOnceAndTheMappingComesBack) {
  // Cycle 1 succeeds, cycles 2 and 3 find the router down, and cycle 4 succeeds again. The second
  // failure adds no report because the endpoint was already withdrawn. The waits follow the
  // outcomes: one hour after a success, 600 seconds after a failure.
  Run({[&] { gw_.up = false; }, Nothing, [&] { gw_.up = true; }});
  EXPECT_EQ(reports_, (std::vector<base::AddrPort>{EP("25.0.0.1:7000"), base::AddrPort(),
                                                   EP("25.0.0.1:7000")}));
  EXPECT_EQ(waits_, (std::vector<base::Duration>{hours(1), seconds(600), seconds(600), hours(1)}));
  EXPECT_EQ(Logged("DEBUG port mapping attempt failed err="), 2) << Log();
}

TEST_F(MapperTest, LosingTheDefaultGatewayWithdrawsTheEndpoint) {
  Run({[&] { no_gateway_ = true; }, Nothing});
  EXPECT_EQ(reports_, (std::vector<base::AddrPort>{EP("25.0.0.1:7000"), base::AddrPort()}));
  EXPECT_EQ(waits_, (std::vector<base::Duration>{hours(1), seconds(600), seconds(600)}));
  EXPECT_EQ(Logged("DEBUG port mapping unavailable: no default gateway"), 2) << Log();
  // A missing gateway has its own log line, and the general failure line must not appear as well.
  EXPECT_EQ(Logged("attempt failed"), 0);
}

TEST_F(MapperTest, NoGatewayFromTheStartReportsNothing) {
  no_gateway_ = true;
  Run({Nothing});
  // Nothing was reported before the failure, so there is nothing to withdraw and even the empty
  // endpoint is not sent.
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(gw_.requests.empty());
}

TEST_F(MapperTest, AChangedExternalEndpointReplacesTheReportedOne) {
  // Four cycles give three reports: the port changes in cycle 2, cycle 3 repeats that endpoint,
  // and the address changes in cycle 4 while the port stays 7010.
  Run({[&] { gw_.external_port = 7010; }, Nothing, [&] { gw_.external = IP("25.0.0.9"); }});
  EXPECT_EQ(reports_, (std::vector<base::AddrPort>{EP("25.0.0.1:7000"), EP("25.0.0.1:7010"),
                                                   EP("25.0.0.9:7010")}));
}

TEST_F(MapperTest, StrayAndForgedDatagramsDoNotChangeTheOutcome) {
  // Ahead of every answer: a truncated datagram, an answer for another nonce, a refusal for
  // another nonce and NAT-PMP answers for another port, which the matchers drop.
  std::vector<uint8_t> other(kPCPMapSize, 0);
  // A well-formed MAP response (UDP, 60 s lifetime, external port 1) whose nonce is all zeros,
  // while the fixture's nonce is filled with 0xa1.
  other[0] = 2;
  other[1] = 0x81;
  other[7] = 60;
  other[36] = 17;
  other[43] = 1;
  std::vector<uint8_t> other_refusal = other;
  other_refusal[3] = 2;
  // A successful NAT-PMP mapping answer for internal port 0x1b59, which is 7001 and not the
  // requested 7000.
  std::vector<uint8_t> wrong_port = {0, 0x81, 0, 0, 0, 0, 0, 0, 0x1b, 0x59, 0, 1, 0, 0, 0, 60};
  gw_.before = {wrong_port, {2, 0x81}, other_refusal, other};
  Run({Nothing});
  EXPECT_EQ(reports_, std::vector<base::AddrPort>{EP("25.0.0.1:7000")});
  // PCP still succeeds behind the four strays, so the fallback is not needed.
  EXPECT_EQ(gw_.Count(0), 0u);

  // With the real answers gone too, only the drop reasons are left and nothing is advertised.
  gw_.up = false;
  reports_.clear();
  lines_.clear();
  Run();
  EXPECT_TRUE(reports_.empty());
  // The exchange returns the reason for its last drop, and the last stray is the one with the
  // foreign nonce. The NAT-PMP matcher sees that same datagram last and objects to its first two
  // bytes, 0x2 0x81, which explains the second text below.
  EXPECT_EQ(Logged("trying nat-pmp gateway=192.168.1.1 err=\"portmapper: pcp nonce mismatch\""), 1)
      << Log();
  EXPECT_EQ(Logged("attempt failed err=\"portmapper: unexpected nat-pmp map response header "
                   "0x2 0x81\""),
            1)
      << Log();
}

TEST_F(MapperTest, NATPMPAnswerForAnotherInternalPortIsNoMapping) {
  gw_.pcp = FakeGateway::PCPMode::kSilent;
  // The matcher drops the answer, so the exchange fails and the cycle ends without an address
  // request. The wait is therefore the 600 seconds of a failed cycle.
  gw_.natpmp_internal = 7001;
  Run();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(waits_, std::vector<base::Duration>{seconds(600)});
}

TEST_F(MapperTest, PCPNeedsTheLocalAddressAndANonce) {
  // Both failures happen before a PCP request is sent. NAT-PMP needs neither a local address nor a
  // nonce, so the mapping still comes about.
  local_error_ = base::Error("portmapper: no route toward gateway 192.168.1.1: connect: boom");
  Run();
  EXPECT_EQ(Logged("err=\"portmapper: no route toward gateway 192.168.1.1: connect: boom\""), 1)
      << Log();
  EXPECT_EQ(reports_, std::vector<base::AddrPort>{EP("25.0.0.1:7000")}) << "NAT-PMP still works";

  local_error_.reset();
  nonce_error_ = base::Error("crypto: no randomness");
  lines_.clear();
  Run();
  EXPECT_EQ(Logged("err=\"portmapper: pcp nonce: crypto: no randomness\""), 1) << Log();
  // The requests were not cleared between the two runs, so this also covers the one without a
  // local address.
  EXPECT_EQ(gw_.Count(2), 0u) << "no PCP request without a nonce";
}

TEST_F(MapperTest, StopDuringTheWaitOrTheExchangeEndsRunWithoutAnotherWord) {
  // A stop during the wait: Run returns from the wait and sends nothing more.
  Run();
  // One successful PCP exchange, then the wait hook returns false and the loop ends.
  EXPECT_EQ(gw_.requests.size(), 1u);

  // A stop while a request is out: no NAT-PMP, no loss report for the endpoint it holds.
  Mapper::Hooks h;
  std::stop_source stop;
  int exchanges = 0;
  h.gateway = [] { return base::Result<base::IPAddr>(kGateway); };
  h.local_addr = [](const base::IPAddr&) { return base::Result<base::IPAddr>(kLocal); };
  h.nonce = [] { return base::Result<Nonce>(Nonce{}); };
  h.renew_every = renewInterval;
  ExchangeFn real = gw_.Hook();
  h.exchange = [&](std::stop_token st, const base::IPAddr& gw, std::span<const uint8_t> req,
                   const Matcher& m) -> base::Result<std::vector<uint8_t>> {
    // The first exchange yields a mapping, so an endpoint is held when the second one is
    // interrupted. The stop is requested before the error is returned, as it would be when a real
    // stop cuts an exchange short.
    if (++exchanges == 1) return real(st, gw, req, m);
    stop.request_stop();
    return base::Fail(ErrCanceled());
  };
  int waits = 0;
  // The limit of five keeps a Run that ignored the stop from looping forever; the test would then
  // fail on the counts instead of hanging.
  h.wait = [&](std::stop_token, base::Duration) { return ++waits < 5; };
  Mapper m(kPort, log_, std::move(h));
  reports_.clear();
  lines_.clear();
  m.Run(stop.get_token(), [this](const base::AddrPort& ep) { reports_.push_back(ep); });
  // A third exchange would be the NAT-PMP fallback, which must not start after a stop.
  EXPECT_EQ(exchanges, 2);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(reports_, std::vector<base::AddrPort>{EP("25.0.0.1:7000")});
  // The word occurs in both the fallback message and the failed-cycle message, so neither may have
  // been logged.
  EXPECT_EQ(Logged("failed"), 0) << Log();
}

TEST(PortmapperTest, RenewInterval) {
  EXPECT_EQ(renewInterval(seconds(7200)), seconds(3600));
  EXPECT_EQ(renewInterval(seconds(3600)), seconds(1800));
  EXPECT_EQ(renewInterval(seconds(1)), milliseconds(500));
  // A zero lifetime is raised to the floor, so even this input cannot give a wait of zero.
  EXPECT_EQ(renewInterval(seconds(0)), milliseconds(500));
}

TEST(PortmapperTest, RoutableExternal) {
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.7", true},
      {"25.0.0.1", true},
      {"::ffff:198.51.100.4", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"2001:db8::1", true},
      {"100.64.0.0", false},
      {"100.64.1.2", false},
      {"100.127.255.255", false},
      {"::ffff:100.64.1.2", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.10", false},
      {"fd00::1", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"224.0.0.1", false},
      {"ff02::1", false},
      {"0.0.0.0", false},
      {"::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(routableExternal(IP(c.addr)), c.want);
  }
  // A default-constructed address is no address at all and cannot be written as text in the table.
  EXPECT_FALSE(routableExternal(base::IPAddr()));
}

TEST(PortmapperTest, LeaseText) {
  // Zero minutes and seconds are kept once hours are shown, whereas leading zero units are
  // dropped, as in "4s" below.
  EXPECT_EQ(leaseText(seconds(7200)), "2h0m0s");
  EXPECT_EQ(leaseText(seconds(3661)), "1h1m1s");
  EXPECT_EQ(leaseText(seconds(90)), "1m30s");
  EXPECT_EQ(leaseText(seconds(4)), "4s");
  EXPECT_EQ(leaseText(seconds(0)), "0s");
}

}  // namespace
}  // namespace veln::portmapper
