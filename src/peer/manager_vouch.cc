// Vouches and join candidates. This node signs, for each peer it has configured, a statement
// that it accepts that peer under its configured name (again only when the name changes), and
// tells every peer it has a session with the vouches it has not had (manager_gossip.cc sends
// them with the records). A receiver that finds among them a node it does not know yet records
// it as a join candidate, with the set of its own peers that vouched for it, for the operator
// to approve (velnctl peers add). Nothing is accepted automatically.
//
// Only direct statements count: a vouch is taken only from its introducer, over that
// introducer's own session, so vouches are never passed on and no peer can speak for another.
#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/utf8.h"
#include "discovery/signed.h"
#include "peer/manager.h"
#include "xeddsa/xeddsa.h"

namespace veln::peer {
namespace {

// Letters, marks, numbers, punctuation and symbols, and the ASCII space. Everything else (the
// control and format characters, which include terminal escapes and bidirectional overrides,
// other spaces, line and paragraph separators, private-use and unassigned code points) could
// make a name look like something it is not. The categories are ICU's (linked, so the package
// depends on it and no host silently loses every non-ASCII letter).
bool printable(char32_t r) {
  if (r == U' ') return true;
  constexpr uint32_t kShown = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_MASK(u_charType(static_cast<UChar32>(r))) & kShown) != 0;
}

}  // namespace

std::string sanitizeName(std::string_view s) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < kMaxCandidateName;) {
    size_t width = 1;
    const char32_t r = config::DecodeRune(s, i, width);  // U+FFFD, width 1, for a bad byte
    i += width;
    if (!printable(r)) continue;
    config::AppendRune(out, r);
    kept++;
  }
  return out;
}

void Manager::vouchLocked(base::MonoTime /*now*/) {
  if (peers_.empty()) return;
  // Vouches go only to peers with a session; without one there is nothing to sign for.
  if (std::none_of(peers_.begin(), peers_.end(),
                   [](const auto& kv) { return kv.second->sess != nullptr; })) {
    return;
  }
  // A vouch is signed once per name: signing a fresh one every round for every peer, and
  // sending them all to every peer, is what made the cost grow with the square of the peers.
  // The vouches signed together share a stamp.
  std::optional<base::Tai64n> stamp;
  for (const auto& [key, p] : peers_) {
    // A name over the wire limit has wire size 0 and is never written: no need to sign it.
    if (p->name.size() > discovery::kMaxVouchName) {
      own_vouches_.erase(key);
      continue;
    }
    auto held = own_vouches_.find(key);
    if (held != own_vouches_.end() && held->second.v.SubjectName == p->name) continue;
    if (!stamp) stamp = tai64n();
    discovery::Vouch v;
    v.Introducer = pub_;
    v.Subject = key;
    v.SubjectName = p->name;
    v.TS = *stamp;
    base::Result<xeddsa::Signature> sig = xeddsa::Sign(priv_.bytes, v.SignedBytes());
    if (!sig) continue;
    v.Sig = *sig;
    own_vouches_[key] = ownVouch{std::move(v), ++news_seq_};
  }
}

// Only vouches that would change something here are checked: in a mesh whose members all know
// each other every vouch names this node or a configured peer, and costs nothing. The signature
// is checked outside the lock (manager_sigcheck.cc) and the vouch applied by applyVouchLocked.
void Manager::handleVouchLocked(const identity::PublicKey& from, std::span<const uint8_t> body,
                                base::MonoTime now) {
  base::Result<std::vector<discovery::Vouch>> vouches = discovery::ParseVouches(body);
  if (!vouches) return;
  auto sender = peers_.find(from);
  if (sender == peers_.end()) return;
  beginSigMessageLocked();
  for (discovery::Vouch& v : *vouches) {
    // A vouch counts only from its introducer: a statement passed on by someone else, however
    // well signed, would let any peer replay vouches it has seen elsewhere.
    if (v.Introducer != from) continue;
    if (!vouchAdmissibleLocked(from, v, now) || !vouchMattersLocked(from, v)) continue;
    if (!takeSigCheckLocked(*sender->second, now)) {
      recordUncheckedLocked(*sender->second, 1, now);
      continue;
    }
    queueSigCheckLocked(from, std::move(v));
  }
}

bool Manager::vouchAdmissibleLocked(const identity::PublicKey& from, const discovery::Vouch& v,
                                    base::MonoTime now) {
  // Strictly newer stamps only, per (introducer, subject): a replayed old vouch cannot bring
  // back a name the introducer has since changed. Stamps are never compared with our clock.
  auto stamps = last_vouch_ts_.find(from);
  if (stamps == last_vouch_ts_.end()) return true;
  auto held = stamps->second.find(v.Subject);
  if (held != stamps->second.end()) return held->second < v.TS;
  if (stamps->second.size() >= kMaxSubjectsPerIntroducer) {
    logEveryLocked(base::StrCat("vouch-cap-", from.String()),
                   "dropping vouch: introducer at per-introducer subject cap",
                   {{"introducer", from}, {"cap", kMaxSubjectsPerIntroducer}}, now);
    return false;
  }
  return true;
}

bool Manager::vouchMattersLocked(const identity::PublicKey& from,
                                 const discovery::Vouch& v) const {
  if (v.Subject == pub_) return false;
  auto c = candidates_.find(v.Subject);
  // A configured peer is no candidate (reload forgets the vouch state about a peer it adds).
  if (peers_.contains(v.Subject)) return c != candidates_.end();
  if (c == candidates_.end()) return true;
  auto at = std::find(c->second.introducers.begin(), c->second.introducers.end(), from);
  if (at == c->second.introducers.end()) return true;
  return c->second.given[static_cast<size_t>(at - c->second.introducers.begin())] !=
         v.SubjectName;
}

void Manager::applyVouchLocked(const identity::PublicKey& from, discovery::Vouch& v,
                               base::MonoTime now) {
  if (!peers_.contains(from)) return;  // removed by a reload meanwhile
  // Tested again: a copy may have been applied while this one was checked.
  if (!vouchAdmissibleLocked(from, v, now) || !vouchMattersLocked(from, v)) return;
  last_vouch_ts_[from][v.Subject] = v.TS;
  if (peers_.contains(v.Subject)) {
    forgetCandidateLocked(v.Subject);
    return;
  }
  candidate& c = candidates_[v.Subject];
  c.subject = v.Subject;
  c.ts = v.TS;
  auto at = std::find(c.introducers.begin(), c.introducers.end(), from);
  if (at == c.introducers.end()) {
    c.introducers.push_back(from);
    c.given.push_back(std::move(v.SubjectName));
  } else {
    c.given[static_cast<size_t>(at - c.introducers.begin())] = std::move(v.SubjectName);
  }
  // The name stays the one its first introducer gives it: another introducer's vouch adds
  // itself to the introducers but cannot rename a candidate the operator may already know.
  c.name = sanitizeName(c.given.front());
}

void Manager::forgetCandidateLocked(const identity::PublicKey& subject) {
  candidates_.erase(subject);
  for (auto& [introducer, stamps] : last_vouch_ts_) stamps.erase(subject);
}

void Manager::forgetVouchStateLocked(const identity::PublicKey& key) {
  forgetCandidateLocked(key);
  last_vouch_ts_.erase(key);
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    candidate& c = it->second;
    auto at = std::find(c.introducers.begin(), c.introducers.end(), key);
    if (at != c.introducers.end()) {
      c.given.erase(c.given.begin() + (at - c.introducers.begin()));
      c.introducers.erase(at);
    }
    if (c.introducers.empty()) {
      it = candidates_.erase(it);
      continue;
    }
    c.name = sanitizeName(c.given.front());  // the first introducer left names it now
    ++it;
  }
}

std::vector<status::CandidateStatus> Manager::Candidates() {
  base::MutexLock lock(mu_);
  std::vector<status::CandidateStatus> out;
  out.reserve(candidates_.size());
  for (const auto& [subject, c] : candidates_) {
    status::CandidateStatus cs;
    cs.name = c.name;
    cs.pubkey = subject.String();
    cs.overlay = subject.OverlayAddr().String();
    for (const identity::PublicKey& k : c.introducers) {
      auto p = peers_.find(k);
      cs.introducers.push_back(p != peers_.end() ? p->second->name : k.String());
    }
    std::sort(cs.introducers.begin(), cs.introducers.end());
    out.push_back(std::move(cs));
  }
  std::sort(out.begin(), out.end(),
            [](const status::CandidateStatus& a, const status::CandidateStatus& b) {
              return a.name < b.name;
            });
  return out;
}

void Manager::vouchStateNamingLocked(const identity::PublicKey& key,
                                     std::vector<std::string>& out) const {
  bool candidate = candidates_.contains(key);
  bool introducer = false;
  for (const auto& [subject, c] : candidates_) {
    introducer = introducer ||
                 std::find(c.introducers.begin(), c.introducers.end(), key) != c.introducers.end();
  }
  bool stamps = last_vouch_ts_.contains(key);
  for (const auto& [from, by_subject] : last_vouch_ts_) stamps = stamps || by_subject.contains(key);
  if (candidate) out.push_back("candidates");
  if (introducer) out.push_back("candidate introducers");
  if (stamps) out.push_back("last_vouch_ts");
}

}  // namespace veln::peer
