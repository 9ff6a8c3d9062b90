/*
 * Takes a support request from a fresh code to its final state and answers the assistant and the
 * help desk with a Reply. Calls that act on a code first go through current(), which expires an
 * overdue request, so the rules are judged on an up-to-date state. A new state, ID or owner then
 * reaches the store together with the state it was based on, and a mismatch there means another
 * caller was faster. The feed hears of a change only after the store has accepted it. No request
 * is cached here between calls.
 */
#include "requests.h"

#include "support_api.h"

namespace zq::desk {

namespace api = zq::supportapi;

// The other states are final: mayMove allows nothing from them, and registerID, saveChecks and
// take refuse them.
bool isOpenState(std::string_view state) { return state == api::stateReady || state == api::stateConnected; }

namespace {

// Which moves the help desk may make from which state.
bool mayMove(std::string_view from, std::string_view to) {
  // A ready request may be completed without ever having been connected, but a connected one
  // cannot be connected again.
  if (from == api::stateReady) {
    return to == api::stateConnected || to == api::stateCompleted || to == api::stateRevoked;
  }
  if (from == api::stateConnected) return to == api::stateCompleted || to == api::stateRevoked;
  return false;
}

// Expects a state that is no longer open. What is neither completed nor revoked is reported as
// expired, so an open state passed in here would get the wrong answer.
Reply closedReply(const PairingRequest& r) {
  if (r.state == api::stateCompleted) return {Verdict::Closed, r.state, "closed"};
  return {Verdict::Gone, r.state, r.state == api::stateRevoked ? "revoked" : "expired"};
}

Reply failed() { return {Verdict::Failed, "", "storage"}; }

// Falls through to revoked, so it relies on move() having checked the target with mayMove first.
std::string_view moveAction(std::string_view target) {
  if (target == api::stateConnected) return action::connected;
  if (target == api::stateCompleted) return action::completed;
  return action::revoked;
}

// Enough tries that a clash with an open code (at most one in billions per
// try with any realistic number of open requests) never shows.
constexpr int codeAttempts = 8;

}  // namespace

Requests::Requests(Store& store, const Clock& clock, RandomSource& random, std::int64_t expirySeconds,
                   ChangeFeed* feed)
    : store_(store), clock_(clock), random_(random), expirySeconds_(expirySeconds), feed_(feed) {}

void Requests::announce() {
  if (feed_) feed_->announce();
}

Result<PairingRequest> Requests::open(std::string_view customer, std::string_view rustdeskID,
                                      std::string_view platform, const Actor& by, std::string_view note) {
  const std::int64_t now = clock_.nowSeconds();
  // The name counts as well as the zero account: the command line and the desk itself also act
  // without an account.
  const bool fromSupportPage = by.accountID == 0 && by.name == actorCustomer;
  for (int attempt = 0; attempt < codeAttempts; ++attempt) {
    PairingRequest r;
    r.code = makePairingCode(random_);
    r.customer = customer;
    r.note = note;
    r.state = api::stateReady;
    r.rustdeskID = rustdeskID;
    r.platform = platform;
    r.createdAt = r.changedAt = now;
    // With expirySeconds_ at 3600, a request opened at 1000 expires at 4600.
    r.expiresAt = now + expirySeconds_;
    const AuditEntry audit =
        auditEntry(by, fromSupportPage ? action::supportRequest : action::requestNew, now, r.code);
    auto inserted = store_.insertRequest(r, &audit);
    // Only a code clash (no error, value false) is worth another try with a new code; a storage
    // error ends the loop at once.
    if (!inserted.ok()) return Result<PairingRequest>::failed(inserted.error);
    if (inserted.value) {
      announce();
      // insertRequest has filled in r.id by now, so the caller gets the request with its key.
      return {r, ""};
    }
  }
  return Result<PairingRequest>::failed("geen vrije code gevonden");
}

Result<std::optional<PairingRequest>> Requests::load(std::string_view code) {
  // A malformed code gives an empty result without an error and without asking the store, so
  // callers answer it just like an unknown one.
  if (!isPairingCode(code)) return {};
  return store_.findRequest(code);
}

// Moves a ready request whose time ran out to expired; r is then what stands.
Result<bool> Requests::expireIfDue(PairingRequest& r) {
  const std::int64_t now = clock_.nowSeconds();
  // Only ready requests expire by time. The limit itself counts as expired: with expiresAt 4600
  // the request still stands at 4599 and is due at 4600.
  if (r.state != api::stateReady || r.expiresAt == 0 || now < r.expiresAt) return {false, ""};
  PairingRequest expired = r;
  expired.state = api::stateExpired;
  expired.changedAt = now;
  const AuditEntry audit = auditEntry({0, std::string(actorSystem), ""}, action::expired, now, r.code);
  auto updated = store_.updateRequest(expired, api::stateReady, &audit);
  if (!updated.ok()) return Result<bool>::failed(updated.error);
  if (!updated.value) {
    // Someone else moved it first: take theirs.
    auto again = load(r.code);
    // Uses load() and not current(), which would come straight back here.
    if (!again.ok() || !again.value) return Result<bool>::failed(again.ok() ? "request vanished" : again.error);
    r = *again.value;
    return {false, ""};
  }
  r = expired;
  announce();
  return {true, ""};
}

Result<std::optional<PairingRequest>> Requests::current(std::string_view code) {
  auto found = load(code);
  if (!found.ok() || !found.value) return found;
  auto expired = expireIfDue(*found.value);
  if (!expired.ok()) return Result<std::optional<PairingRequest>>::failed(expired.error);
  // expireIfDue works on the value inside found, so this already shows the expired state, or the
  // one another caller stored first.
  return found;
}

Result<std::int64_t> Requests::sweep(std::int64_t auditBefore) {
  // At 0 nothing counts as expired yet: every open request comes back.
  auto open = store_.openRequests(0);
  if (!open.ok()) return Result<std::int64_t>::failed(open.error);
  std::int64_t count = 0;
  for (PairingRequest& r : open.value) {
    auto expired = expireIfDue(r);
    if (!expired.ok()) return Result<std::int64_t>::failed(expired.error);
    // Adds 1 only for a request this call expired itself; one that another caller moved first adds
    // 0.
    count += expired.value;
  }
  auto pruned = store_.pruneAudit(auditBefore);
  if (!pruned.ok()) return Result<std::int64_t>::failed(pruned.error);
  return {count, ""};
}

Reply Requests::registerID(std::string_view code, std::string_view platform, std::string_view rustdeskID,
                           std::string_view address) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  PairingRequest r = *found.value;
  // The state is judged before the ID, so a closed request answers closed or gone even when the ID
  // is malformed too.
  if (!isOpenState(r.state)) return closedReply(r);
  if (!isRustDeskID(rustdeskID)) return {Verdict::BadID, r.state, "rustdesk_id"};
  const std::string from = r.state;
  // Both this and sameID compare with the stored ID, so they must be worked out before
  // r.rustdeskID is overwritten.
  const std::string_view what = r.rustdeskID.empty() ? action::registered : action::idChanged;
  const bool sameID = r.rustdeskID == rustdeskID;
  r.rustdeskID = rustdeskID;
  r.platform = platform;
  r.changedAt = clock_.nowSeconds();
  // The customer is there now: the help desk gets the full time again.
  if (r.state == api::stateReady) r.expiresAt = r.changedAt + expirySeconds_;
  AuditEntry audit = auditEntry({0, std::string(actorAssistant), std::string(address)}, what, r.changedAt, r.code,
                                std::string(platform));
  // The same ID again (the assistant started anew) is no news for the record.
  if (sameID) audit.action.clear();
  return change(std::move(r), from, audit);
}

Reply Requests::status(std::string_view code) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  return {Verdict::Ok, found.value->state, ""};
}

Reply Requests::saveChecks(std::string_view code, const std::vector<CheckItem>& items, std::string_view address) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  const PairingRequest& r = *found.value;
  if (!isOpenState(r.state)) return closedReply(r);
  const std::int64_t now = clock_.nowSeconds();
  auto saved = store_.saveChecks(r.id, items, now);
  if (!saved.ok()) return failed();
  std::string result;
  for (const CheckItem& item : items) {
    // The last item named result wins; without one the audit detail stays empty.
    if (item.name == "result") result = item.value;
  }
  AuditEntry audit =
      auditEntry({0, std::string(actorAssistant), std::string(address)}, action::checks, now, r.code, result);
  // Set by hand because the entry is appended on its own here; with insertRequest and
  // updateRequest the store fills it in.
  audit.requestID = r.id;
  if (!store_.appendAudit(audit).ok()) return failed();
  announce();
  return {Verdict::Ok, r.state, ""};
}

Reply Requests::move(std::string_view code, std::string_view target, const Actor& by) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  PairingRequest r = *found.value;
  if (!isOpenState(r.state)) return closedReply(r);
  if (!mayMove(r.state, target)) return {Verdict::Closed, r.state, "move"};
  const std::string from = r.state;
  r.state = target;
  r.changedAt = clock_.nowSeconds();
  // Zero keeps expireIfDue from ever treating the request as due.
  r.expiresAt = 0;  // a technician has it, or it is closed
  return change(std::move(r), from, auditEntry(by, moveAction(target), r.changedAt, r.code));
}

Reply Requests::take(std::string_view code, const Actor& by) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  PairingRequest r = *found.value;
  if (!isOpenState(r.state)) return closedReply(r);
  std::string detail;
  if (r.takenBy != 0 && r.takenBy != by.accountID) {
    // The previous owner's name only enriches the record: if the lookup fails, the take goes on
    // with an empty detail.
    auto before = store_.accountByID(r.takenBy);
    if (before.ok() && before.value) detail = "van " + before.value->name;
  }
  const std::string from = r.state;
  r.takenBy = by.accountID;
  r.changedAt = clock_.nowSeconds();
  return change(std::move(r), from, auditEntry(by, action::take, r.changedAt, r.code, std::move(detail)));
}

// Stores the change with its line in the record (none when its action is
// empty) and announces it.
Reply Requests::change(PairingRequest request, std::string_view from, const AuditEntry& audit) {
  // from is the state the caller read, not the new one. If two technicians both read ready and one
  // stores connected, the other's update finds no ready row and returns false.
  auto updated = store_.updateRequest(request, from, audit.action.empty() ? nullptr : &audit);
  if (!updated.ok()) return failed();
  if (!updated.value) {
    // Another change came first; answer with what stands now.
    auto now = current(request.code);
    if (!now.ok() || !now.value) return failed();
    if (!isOpenState(now.value->state)) return closedReply(*now.value);
    // Reached when the request moved but is still open, for example from ready to connected. The
    // caller's change was not stored, and the reply carries the state that stands.
    return {Verdict::Failed, now.value->state, "conflict"};
  }
  announce();
  return {Verdict::Ok, request.state, ""};
}

}  // namespace zq::desk
