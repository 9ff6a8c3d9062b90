#include "requests.h"


#include "support_api.h"

namespace zq::desk {

namespace api = zq::supportapi;

bool isOpenState(std::string_view state) { return state == api::stateReady || state == api::stateConnected; }

namespace {

// Which moves the help desk may make from which state.
bool mayMove(std::string_view from, std::string_view to) {
  if (from == api::stateReady) {
    return to == api::stateConnected || to == api::stateCompleted || to == api::stateRevoked;
  }
  if (from == api::stateConnected) return to == api::stateCompleted || to == api::stateRevoked;
  return false;
}

Reply closedReply(const PairingRequest& r) {
  if (r.state == api::stateCompleted) return {Verdict::Closed, r.state, "closed"};
  return {Verdict::Gone, r.state, r.state == api::stateRevoked ? "revoked" : "expired"};
}

Reply failed() { return {Verdict::Failed, "", "storage"}; }

// Enough tries that a clash with an open code (at most one in billions per
// try with any realistic number of open requests) never shows.
constexpr int codeAttempts = 8;

}  // namespace

Requests::Requests(Store& store, const Clock& clock, RandomSource& random, std::int64_t expirySeconds)
    : store_(store), clock_(clock), random_(random), expirySeconds_(expirySeconds) {}

Result<PairingRequest> Requests::open(std::string_view customer, std::string_view rustdeskID,
                                      std::string_view platform) {
  const std::int64_t now = clock_.nowSeconds();
  for (int attempt = 0; attempt < codeAttempts; ++attempt) {
    PairingRequest r;
    r.code = makePairingCode(random_);
    r.customer = customer;
    r.state = api::stateReady;
    r.rustdeskID = rustdeskID;
    r.platform = platform;
    r.createdAt = r.changedAt = now;
    r.expiresAt = now + expirySeconds_;
    auto inserted = store_.insertRequest(r, nullptr);
    if (!inserted.ok()) return Result<PairingRequest>::failed(inserted.error);
    if (inserted.value) return {r, ""};
  }
  return Result<PairingRequest>::failed("geen vrije code gevonden");
}

Result<std::optional<PairingRequest>> Requests::load(std::string_view code) {
  if (!isPairingCode(code)) return {};
  return store_.findRequest(code);
}

Result<std::optional<PairingRequest>> Requests::current(std::string_view code) {
  auto found = load(code);
  if (!found.ok() || !found.value) return found;
  PairingRequest& r = *found.value;
  const std::int64_t now = clock_.nowSeconds();
  if (r.state == api::stateReady && r.expiresAt != 0 && now >= r.expiresAt) {
    PairingRequest expired = r;
    expired.state = api::stateExpired;
    expired.changedAt = now;
    auto updated = store_.updateRequest(expired, api::stateReady, nullptr);
    if (!updated.ok()) return Result<std::optional<PairingRequest>>::failed(updated.error);
    if (!updated.value) return load(code);  // someone else moved it first: take theirs
    r = expired;
  }
  return found;
}

Reply Requests::registerID(std::string_view code, std::string_view platform, std::string_view rustdeskID) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  PairingRequest r = *found.value;
  if (!isOpenState(r.state)) return closedReply(r);
  if (!isRustDeskID(rustdeskID)) return {Verdict::BadID, r.state, "rustdesk_id"};
  const std::string from = r.state;
  r.rustdeskID = rustdeskID;
  r.platform = platform;
  r.changedAt = clock_.nowSeconds();
  // The customer is there now: the help desk gets the full time again.
  if (r.state == api::stateReady) r.expiresAt = r.changedAt + expirySeconds_;
  return change(std::move(r), from);
}

Reply Requests::status(std::string_view code) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  return {Verdict::Ok, found.value->state, ""};
}

Reply Requests::saveChecks(std::string_view code, const std::vector<CheckItem>& items) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  const PairingRequest& r = *found.value;
  if (!isOpenState(r.state)) return closedReply(r);
  auto saved = store_.saveChecks(r.id, items, clock_.nowSeconds());
  if (!saved.ok()) return failed();
  return {Verdict::Ok, r.state, ""};
}

Reply Requests::move(std::string_view code, std::string_view target) {
  auto found = current(code);
  if (!found.ok()) return failed();
  if (!found.value) return {Verdict::Unknown, "", "unknown"};
  PairingRequest r = *found.value;
  if (!isOpenState(r.state)) return closedReply(r);
  if (!mayMove(r.state, target)) return {Verdict::Closed, r.state, "move"};
  const std::string from = r.state;
  r.state = target;
  r.changedAt = clock_.nowSeconds();
  r.expiresAt = 0;  // a technician has it, or it is closed
  return change(std::move(r), from);
}

Reply Requests::change(PairingRequest request, std::string_view from) {
  auto updated = store_.updateRequest(request, from, nullptr);
  if (!updated.ok()) return failed();
  if (!updated.value) {
    // Another change came first; answer with what stands now.
    auto now = current(request.code);
    if (!now.ok() || !now.value) return failed();
    if (!isOpenState(now.value->state)) return closedReply(*now.value);
    return {Verdict::Failed, now.value->state, "conflict"};
  }
  return {Verdict::Ok, request.state, ""};
}

}  // namespace zq::desk
