/*
 * Builds the technicians' view of requests from the store and the clock. Open requests are fetched
 * first, then each goes through item, which adds the waiting time, the link, the findings in Dutch
 * and the account that took it. A store failure at any step ends the call with that error, so a
 * caller never gets a partly filled list.
 */
#include "queue.h"

#include <algorithm>
#include <map>

namespace zq::desk {

namespace {

// How a probe of one port came out, as the assistant reports it.
std::string_view outcomeText(std::string_view value) {
  static const std::map<std::string_view, std::string_view> texts = {
      {"ok", "bereikbaar"},
      {"wrong_key", "antwoordt met een andere sleutel"},
      {"refused", "geweigerd"},
      {"timeout", "geen antwoord op tijd"},
      {"closed", "verbinding verbroken"},
      {"no_answer", "geen antwoord"},
      {"unreadable", "onleesbaar antwoord"},
      {"failed", "mislukt"},
      {"skipped", "niet gecontroleerd"},
  };
  // The map is built once, on the first call. An outcome it doesn't know still gets a readable
  // text instead of the raw value.
  auto it = texts.find(value);
  return it == texts.end() ? "onbekende uitkomst" : it->second;
}

}  // namespace

std::string findingText(std::string_view name, std::string_view value) {
  if (name == "result") {
    if (value == "ok") return "Server bereikbaar";
    if (value == "unreachable") return "Server niet bereikbaar";
    if (value == "wrong_key") return "Server heeft een andere sleutel";
    if (value == "checking") return "Controle loopt nog";
    return "Uitkomst onbekend";
  }
  if (name == "name") return value == "ok" ? "Servernaam gevonden" : "Servernaam niet gevonden";
  if (name == "tcp_21116") return "Poort 21116 (TCP): " + std::string(outcomeText(value));
  if (name == "tcp_21117") return "Poort 21117 (TCP): " + std::string(outcomeText(value));
  if (name == "udp_21116") return "Poort 21116 (UDP): " + std::string(outcomeText(value));
  if (name == "elapsed_ms") return "Controle duurde " + std::string(value) + " ms";
  if (name == "platform") return value == "windows" ? "Windows" : value == "linux" ? "Linux" : "Ander systeem";
  // A finding with an unknown name is shown raw, as "name: value", so it stays visible on the
  // page.
  return std::string(name) + ": " + std::string(value);
}

std::string connectURL(std::string_view scheme, std::string_view rustdeskID) {
  // Without an ID there is nothing to connect to; the empty result tells the page so.
  if (rustdeskID.empty()) return {};
  return std::string(scheme) + "://connection/new/" + std::string(rustdeskID);
}

Result<QueueItem> Queue::item(const PairingRequest& request) {
  QueueItem item;
  item.request = request;
  // Clocks of different instances can disagree, so a createdAt ahead of this clock counts as zero
  // waiting, not a negative time.
  item.waitingSeconds = std::max<std::int64_t>(0, clock_.nowSeconds() - request.createdAt);
  item.connectURL = connectURL(scheme_, request.rustdeskID);
  auto checks = store_.checksOf(request.id);
  if (!checks.ok()) return Result<QueueItem>::failed(checks.error);
  for (const CheckItem& c : checks.value) item.checks.push_back({c.name, c.value, findingText(c.name, c.value)});
  // A takenBy of 0 means nobody took the request, which saves the account lookup and leaves taker
  // empty.
  if (request.takenBy != 0) {
    auto taker = store_.accountByID(request.takenBy);
    if (!taker.ok()) return Result<QueueItem>::failed(taker.error);
    item.taker = taker.value;
  }
  return {std::move(item), ""};
}

Result<std::vector<QueueItem>> Queue::open() {
  using R = Result<std::vector<QueueItem>>;
  auto requests = store_.openRequests(clock_.nowSeconds());
  if (!requests.ok()) return R::failed(requests.error);
  R out;
  // Items keep the order the store returned. Each costs a query for its checks and, when taken,
  // one more for the account.
  for (const PairingRequest& r : requests.value) {
    auto one = item(r);
    if (!one.ok()) return R::failed(one.error);
    out.value.push_back(std::move(one.value));
  }
  return out;
}

}  // namespace zq::desk
