// Signature checks of the signed statements that arrive in control messages (endpoint records,
// punches, vouches), made without the manager's lock.
//
// A check costs as much as a hundred data frames, so it never runs under the lock that every
// packet path takes. The handlers (under the lock) decide which statements are worth a check:
// only one that is newer than the one held and would change something is, so copies of what is
// held, which peers pass on all the time, cost nothing. Each check is paid for from the sending
// peer's budget (a token bucket), and queued. The entry point that received the message checks
// the queue once it has released the lock, stopping at the first bad signature of a message (the
// rest of that message is dropped unchecked), then takes the lock again and applies each result:
// the apply step tests the stamp again, since another copy may have been applied meanwhile.
#include <algorithm>
#include <variant>

#include "peer/manager.h"
#include "xeddsa/xeddsa.h"

namespace veln::peer {

bool Manager::verifySigCheck(const sigCheck& c) const {
  return std::visit(
      [&c](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, discovery::SignedRecord>) {
          return xeddsa::Verify(s.Subject.bytes, s.SignedBytes(), s.Sig);
        } else if constexpr (std::is_same_v<T, discovery::SignedPunch>) {
          return xeddsa::Verify(s.Requester.bytes, s.SignedBytes(), s.Sig);
        } else {
          // A vouch counts only from its introducer, the sender.
          return xeddsa::Verify(c.from.bytes, s.SignedBytes(), s.Sig);
        }
      },
      c.statement);
}

bool Manager::takeSigCheckLocked(Peer& from, base::MonoTime now) {
  if (from.sig_refill == kNever) {
    from.sig_tokens = kSigCheckBurst;  // a peer's first statements find the bucket full
  } else {
    const double elapsed = std::chrono::duration<double>(now - from.sig_refill).count();
    from.sig_tokens = std::min(kSigCheckBurst, from.sig_tokens + elapsed * kSigChecksPerSecond);
  }
  from.sig_refill = now;
  if (from.sig_tokens < 1) return false;
  from.sig_tokens -= 1;
  return true;
}

void Manager::queueSigCheckLocked(
    const identity::PublicKey& from,
    std::variant<discovery::SignedRecord, discovery::SignedPunch, discovery::Vouch> statement) {
  sig_queue_.push_back(sigCheck{from, sig_message_, std::move(statement)});
}

void Manager::recordUncheckedLocked(Peer& from, size_t n, base::MonoTime now) {
  if (n == 0) return;
  sig_unchecked_drops_ += n;
  if (logTurnLocked("sigbudget-", from.name, now)) {
    log_.Info("dropping signed statements over the peer's signature-check budget",
              {{"peer", from.name}, {"total", sig_unchecked_drops_}});
  }
}

void Manager::runSigChecks() {
  std::vector<sigCheck> checks;
  {
    base::MutexLock lock(mu_);
    if (sig_queue_.empty()) return;
    checks.swap(sig_queue_);
  }
  // A message with one bad signature is not worth checking further: an honest sender never
  // sends one, and a flood of forged records costs one check per message.
  bool failed = false;
  uint64_t failed_message = 0;
  for (sigCheck& c : checks) {
    if (failed && c.message == failed_message) continue;
    c.checked = true;
    c.valid = verifySigCheck(c);
    sig_checks_.fetch_add(1, std::memory_order_relaxed);
    if (!c.valid) {
      failed = true;
      failed_message = c.message;
    }
  }

  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();
  for (sigCheck& c : checks) {
    if (!c.checked) {
      sig_unchecked_drops_++;  // the bad signature before it is logged
      continue;
    }
    applySigCheckLocked(c, now);
  }
}

void Manager::applySigCheckLocked(sigCheck& c, base::MonoTime now) {
  if (auto* r = std::get_if<discovery::SignedRecord>(&c.statement)) {
    if (c.valid) {
      applyRecordLocked(c.from, *r, now);
    } else {
      recordSigDropLocked("bad signature", now);
    }
  } else if (auto* p = std::get_if<discovery::SignedPunch>(&c.statement)) {
    if (c.valid) {
      applyPunchLocked(*p, now);
    } else {
      recordSigDropLocked("bad punch signature", now);
    }
  } else if (auto* v = std::get_if<discovery::Vouch>(&c.statement)) {
    if (c.valid) {
      applyVouchLocked(c.from, *v, now);
    } else {
      recordSigDropLocked("vouch bad signature", now);
    }
  }
}

uint64_t Manager::SigUncheckedDrops() {
  base::MutexLock lock(mu_);
  return sig_unchecked_drops_;
}

}  // namespace veln::peer
