#include "server_check.h"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "log.h"
#include "oneshot.h"
#include "pairing.h"
#include "rendezvous_wire.h"
#include "rustdesk_facts.h"
#include "seams.h"
#include "settings.h"
#include "state.h"
#include "support_api.h"

namespace zq {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

constexpr auto wholeCheck = 5000ms;
constexpr auto resolveLimit = 2000ms;
constexpr auto connectLimit = 2000ms;
constexpr auto answerLimit = 2000ms;
constexpr auto datagramLimit = 1000ms;
constexpr int datagramTries = 2;
// Messages that say nothing about the key before the check gives up on them.
constexpr int otherMessages = 3;
constexpr std::size_t maxDatagramBytes = 512;

milliseconds left(Deadline deadline) {
  return std::max(0ms, std::chrono::duration_cast<milliseconds>(deadline - clock().now()));
}

// The earlier of the step's own limit and the whole check's end.
milliseconds within(milliseconds limit, Deadline end) { return std::min(limit, left(end)); }

Outcome fromStatus(NetStatus status) {
  switch (status) {
    case NetStatus::ok: return Outcome::ok;
    case NetStatus::refused: return Outcome::refused;
    case NetStatus::timedOut: return Outcome::timedOut;
    case NetStatus::closed: return Outcome::closed;
    case NetStatus::failed: break;
  }
  return Outcome::failed;
}

// The words after "niet bereikbaar" in the log.
std::string_view reasonText(Outcome outcome) {
  switch (outcome) {
    case Outcome::refused: return "verbinding geweigerd";
    case Outcome::timedOut: return "geen verbinding binnen de tijd";
    case Outcome::closed: return "verbinding verbroken";
    case Outcome::noAnswer: return "geen antwoord";
    case Outcome::unreadable: return "onleesbaar antwoord";
    default: return "netwerkfout";
  }
}

// The same for the support site.
std::string_view outcomeCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::wrongKey: return "wrong_key";
    case Outcome::refused: return "refused";
    case Outcome::timedOut: return "timeout";
    case Outcome::closed: return "closed";
    case Outcome::noAnswer: return "no_answer";
    case Outcome::unreadable: return "unreadable";
    case Outcome::failed: return "failed";
    case Outcome::skipped: break;
  }
  return "skipped";
}

// The resolver cannot be told to give up: it runs on a task of its own,
// which is left behind when it takes too long.
std::vector<std::string> resolveWithin(Network& network, const std::string& host,
                                       milliseconds limit) {
  struct Pending {
    OneShot done;
    std::vector<std::string> addresses;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, &network, host] {
      pending->addresses = network.resolve(host);
      pending->done.fire();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  if (!pending->done.waitFor(limit)) return {};
  return pending->addresses;
}

// The first address that takes the connection, each tried in the time left.
Connected connectAny(Network& network, const std::vector<std::string>& addresses, int port,
                     Deadline stepEnd) {
  Connected last;
  for (const std::string& address : addresses) {
    const milliseconds limit = left(stepEnd);
    if (limit <= 0ms) break;
    last = network.connect(address, port, limit);
    if (last.connection) return last;
  }
  return last;
}

rendezvous::PublicKey builtInKey() {
  rendezvous::PublicKey key{};
  std::size_t length = 0;
  const std::string_view text = serverKey;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != key.size()) {
    key.fill(0);  // checked at build time; a key of zeros matches no signature
  }
  return key;
}

// TCP on the rendezvous port: RustDesk Server Pro opens with a key exchange
// signed with its key; the open-source hbbs says nothing until asked, and
// then compares the licence key of a punch-hole request with its own. The
// probe asks at once and takes whichever answer comes first.
Outcome probeRendezvous(Network& network, const std::vector<std::string>& addresses, int port,
                        Deadline end) {
  Connected link = connectAny(network, addresses, port, std::min(clock().now() + connectLimit, end));
  if (!link.connection) return fromStatus(link.status);
  Connection& connection = *link.connection;
  const Deadline answerEnd = std::min(clock().now() + answerLimit, end);
  const std::string probe = rendezvous::writeFrame(rendezvous::punchHoleProbe(serverKey));
  if (NetStatus sent = connection.send(probe, left(answerEnd)); sent != NetStatus::ok) {
    return fromStatus(sent);
  }
  const rendezvous::PublicKey key = builtInKey();
  std::string buffer;
  int others = 0;
  while (true) {
    const rendezvous::Frame frame = rendezvous::readFrame(buffer);
    if (frame.status == rendezvous::Frame::Status::tooLong) return Outcome::unreadable;
    if (frame.status == rendezvous::Frame::Status::complete) {
      switch (rendezvous::judgeMessage(frame.payload, key)) {
        case rendezvous::Verdict::keyMatches: return Outcome::ok;
        case rendezvous::Verdict::keyDiffers: return Outcome::wrongKey;
        case rendezvous::Verdict::unreadable: return Outcome::unreadable;
        case rendezvous::Verdict::other: break;
      }
      if (++others >= otherMessages) return Outcome::unreadable;
      buffer.erase(0, frame.size);
      continue;
    }
    const milliseconds limit = left(answerEnd);
    // A frame begun and never finished is as bad as nonsense.
    if (limit <= 0ms) return buffer.empty() ? Outcome::noAnswer : Outcome::unreadable;
    std::string piece;
    const std::size_t room = rendezvous::maxFrameBytes + 4 - buffer.size();
    const NetStatus got = connection.receive(piece, room, limit);
    if (got == NetStatus::timedOut) {
      return buffer.empty() ? Outcome::noAnswer : Outcome::unreadable;
    }
    if (got != NetStatus::ok) return fromStatus(got);
    buffer += piece;
  }
}

// TCP on the relay port: hbbr waits for the client's request, so a
// connection is all there is to see without asking for a relay.
Outcome probeRelay(Network& network, const std::vector<std::string>& addresses, int port,
                   Deadline end) {
  Connected link = connectAny(network, addresses, port, std::min(clock().now() + connectLimit, end));
  return link.connection ? Outcome::ok : fromStatus(link.status);
}

// UDP on the rendezvous port, the way RustDesk registers; a datagram may be
// lost, so it is sent twice.
Outcome probeDatagram(Network& network, const std::string& address, int port, Deadline end) {
  const std::string probe = rendezvous::registerProbe();
  for (int attempt = 0; attempt < datagramTries; ++attempt) {
    const milliseconds limit = within(datagramLimit, end);
    if (limit <= 0ms) break;
    std::string answer;
    const NetStatus got =
        network.exchangeDatagram(address, port, probe, answer, maxDatagramBytes, limit);
    if (got == NetStatus::ok) {
      return rendezvous::isRegisterAnswer(answer) ? Outcome::ok : Outcome::unreadable;
    }
    if (got != NetStatus::timedOut) return fromStatus(got);
  }
  return Outcome::noAnswer;
}

void logResults(const ServerCheck& check) {
  const std::string host(serverHost);
  if (!check.resolved) {
    logf("server %s: naam onbekend", host);
    return;
  }
  if (check.rendezvous == Outcome::ok) {
    logf("server %s: poort 21116 bereikbaar, sleutel klopt", host);
  } else if (check.rendezvous == Outcome::wrongKey) {
    logf("server %s: poort 21116 bereikbaar, sleutel klopt niet", host);
  } else {
    logf("server %s: poort 21116 niet bereikbaar (%s)", host, reasonText(check.rendezvous));
  }
  if (check.relay == Outcome::ok) {
    logf("server %s: poort 21117 bereikbaar", host);
  } else {
    logf("server %s: poort 21117 niet bereikbaar (%s)", host, reasonText(check.relay));
  }
  if (check.datagram == Outcome::ok) {
    logf("server %s: udp-poort 21116 bereikbaar", host);
  } else {
    logf("server %s: udp-poort 21116 niet bereikbaar (%s)", host, reasonText(check.datagram));
  }
}

}  // namespace

void reportServerCheck(const std::string& pairingCode, const ServerCheck& check) {
  const PairingFields fields = {
      {std::string(supportapi::fieldPairingCode), pairingCode},
      {std::string(supportapi::fieldPlatform), std::string(platformName)},
      {"result", std::string(verdictOf(check))},
      {"name", check.resolved ? "ok" : "unknown"},
      {"tcp_21116", std::string(outcomeCode(check.rendezvous))},
      {"tcp_21117", std::string(outcomeCode(check.relay))},
      {"udp_21116", std::string(outcomeCode(check.datagram))},
      {"elapsed_ms", std::to_string(check.elapsed.count())},
  };
  // The call is optional for the site: whatever comes back changes nothing.
  (void)pairingPost(std::string(supportapi::checksPath), fields);
}

CheckTarget builtInTarget() {
  CheckTarget target{std::string(serverHost), rustdesk::rendezvousPort, rustdesk::relayPort};
  if (!serverCheckHost.empty()) target.host = std::string(serverCheckHost);
  if (serverCheckRendezvousPort != 0) target.rendezvousPort = serverCheckRendezvousPort;
  if (serverCheckRelayPort != 0) target.relayPort = serverCheckRelayPort;
  return target;
}

ServerCheck runServerCheck(const CheckTarget& target) {
  Network& network = *services().network;
  const auto started = clock().now();
  const Deadline end = started + wholeCheck;
  ServerCheck check;
  const std::vector<std::string> addresses =
      resolveWithin(network, target.host, within(resolveLimit, end));
  check.resolved = !addresses.empty();
  if (check.resolved) {
    // Side by side, so that a port that swallows packets costs the others nothing.
    std::vector<std::thread> steps;
    auto side = [&steps](auto step) {
      try {
        steps.emplace_back(step);
      } catch (const std::system_error&) {
        step();
      }
    };
    side([&] { check.rendezvous = probeRendezvous(network, addresses, target.rendezvousPort, end); });
    side([&] { check.relay = probeRelay(network, addresses, target.relayPort, end); });
    side([&] { check.datagram = probeDatagram(network, addresses.front(), target.rendezvousPort, end); });
    for (std::thread& step : steps) step.join();
  }
  check.elapsed = std::chrono::duration_cast<milliseconds>(clock().now() - started);
  logResults(check);
  logf("servercontrole klaar na %d ms", check.elapsed.count());
  return check;
}

std::string_view verdictOf(const ServerCheck& check) {
  if (check.rendezvous == Outcome::wrongKey) return serverWrongKey;
  const bool reached = check.resolved && check.rendezvous == Outcome::ok &&
                       check.relay == Outcome::ok && check.datagram == Outcome::ok;
  return reached ? serverReachable : serverUnreachable;
}

namespace {
// Fires when the run's check has ended, its report included; set when one started.
std::mutex settledLock;
std::shared_ptr<OneShot> settled;
}  // namespace

void startServerCheck(const std::string& pairingCode) {
  if (services().network == nullptr) return;
  state().setServerCheck(std::string(serverChecking));
  auto done = std::make_shared<OneShot>();
  try {
    std::thread([pairingCode, done] {
      const ServerCheck check = runServerCheck(builtInTarget());
      state().setServerCheck(std::string(verdictOf(check)));
      if (!pairingCode.empty()) reportServerCheck(pairingCode, check);
      done->fire();
    }).detach();
    std::lock_guard<std::mutex> hold(settledLock);
    settled = done;
  } catch (const std::system_error&) {
    state().setServerCheck("");
  }
}

void waitForServerCheck(std::chrono::milliseconds limit) {
  std::shared_ptr<OneShot> done;
  {
    std::lock_guard<std::mutex> hold(settledLock);
    done = settled;
  }
  if (done) (void)done->waitFor(limit);
}

std::string serverNotice(std::string_view verdict) {
  if (verdict == serverWrongKey) {
    return "Let op: bij ons staat een instelling niet goed. Daardoor lukt meekijken misschien "
           "niet. Dat lossen wij op; u hoeft niets te doen.";
  }
  if (verdict == serverUnreachable) {
    return "Let op: deze computer kan onze server voor hulp op afstand nu niet goed bereiken. "
           "Daardoor lukt meekijken misschien niet. Probeer een ander netwerk, bijvoorbeeld de "
           "hotspot van uw telefoon, vraag wie uw netwerk beheert om RustDesk toe te laten, of "
           "bel ons.";
  }
  return {};
}

}  // namespace zq
