#include "prepare.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app_dir.h"
#include "config_file.h"
#include "download.h"
#include "format.h"
#include "identifiers.h"
#include "log.h"
#include "pairing.h"
#include "paths.h"
#include "rustdesk_facts.h"
#include "rustdesk_id.h"
#include "rustdesk_paths.h"
#include "seams.h"
#include "server_check.h"
#include "server_config.h"
#include "state.h"
#include "support_api.h"

namespace zq {

namespace {

// RustDesk needs a moment after a forced end, and writes its ID some time after start.
constexpr std::chrono::seconds pause{2};
constexpr std::chrono::seconds idDeadline{45};
// As long as a request is followed.
constexpr std::chrono::hours watchFor{2};

constexpr std::string_view rejectedText =
    "Het platform herkent dit ID niet. Neem het ID uit RustDesk over";
// The page recognises this failure by its first words and explains it itself.
constexpr std::string_view noIDText =
    "RustDesk staat open, maar het ID kon niet automatisch worden uitgelezen";

// RustDesk saves its settings while it runs, so a running one is ended
// before the file is written; startRustDesk then starts it again.
Error configureRustDesk() {
  state().setStep("configuring");
  ConfigNeed need = serverConfigNeed();
  if (need.error) {
    return Error(formatMessage("RustDesk kon niet worden ingesteld (%v)", need.error));
  }
  if (!need.change) return {};
  if (desktop().rustDeskRunning()) {
    desktop().stopRustDesk();
    clock().sleep(pause);
  }
  ConfigWrite written = writeServerConfig();
  if (written.error) {
    return Error(formatMessage("RustDesk kon niet worden ingesteld (%v)", written.error));
  }
  return {};
}

Error startRustDesk(const std::string& path) {
  state().setStep("launching");
  if (desktop().rustDeskRunning()) return {};
  // Held from its check until it runs: what was checked is what starts.
  OpenedHeldProgram held = holdCheckedRustDesk(path);
  if (held.error) {
    logf("RustDesk klaarzetten mislukt: %v", held.error);
    return held.error;
  }
  if (Error failed = desktop().launchRustDesk(*held.program)) {
    return Error(formatMessage("RustDesk kon niet worden gestart (%v)", failed));
  }
  return {};
}

// Empty when the deadline passed without an ID. The deadline is looked at only
// before a pause: a pass that began in time still reads, and its result counts.
std::string waitForID() {
  state().setStep("waiting_id");
  const auto deadline = clock().now() + idDeadline;
  int attempt = 1;
  std::string id;
  while (id.empty() && clock().now() < deadline) {
    clock().sleep(pause);
    logf("poging %d om het ID te lezen", attempt);
    id = readID();
    ++attempt;
  }
  return id;
}

// What an installed RustDesk shows of itself. Its ID counts only when its own
// files say that it serves the help desk's server; `why` says what is missing.
struct InstalledVerdict {
  bool found = false;
  std::string id;
  std::string folder;
  std::string why;
};

InstalledVerdict judgeInstalled() {
  InstalledRustDesk seen = desktop().installedRustDesk();
  InstalledVerdict verdict{seen.found, {}, seen.configDir, {}};
  if (!seen.found) return verdict;
  logf("RustDesk is geïnstalleerd als dienst");
  if (!seen.running) {
    verdict.why = "de dienst draait niet";
    return verdict;
  }
  if (seen.configDir.empty()) {
    verdict.why = "de instellingen van de dienst zijn onbekend";
    return verdict;
  }
  ConfigText settings = readConfigText(joinPath(seen.configDir, rustdesk::serverConfigFile));
  if (settings.missing || settings.error) {
    verdict.why = "de instellingen van de dienst zijn niet leesbaar";
    return verdict;
  }
  if (!holdsServerSettings(settings.text)) {
    verdict.why = "de dienst gebruikt een andere server";
    return verdict;
  }
  verdict.id =
      readIDFromConfig(joinPath(seen.configDir, rustdesk::idConfigFile), desktop().machineID());
  if (verdict.id.empty()) verdict.why = "het ID van de dienst is niet leesbaar";
  return verdict;
}

// The hand-over itself, once the gate let it begin; a folder that is not
// empty is watched for a new ID afterwards.
void handOverID(const HandOver& handOver, const std::string& id, const std::string& folder) {
  bool handed = true;
  desktop().copyToClipboard(id);
  if (!handOver.pairingCode.empty()) {
    state().beginPairing(id);
    switch (pairRemote(handOver.pairingCode, id)) {
      case PairOutcome::Paired:
        state().setPaired(std::string(supportapi::stateReady));
        handOver.startFollow(handOver.pairingCode);
        break;
      case PairOutcome::Closed:
        state().setPaired(std::string(supportapi::stateCompleted));
        handOver.gate->end(true);
        return;
      case PairOutcome::Rejected:
        state().setError(std::string(rejectedText));
        handOver.gate->end(false);
        return;
      case PairOutcome::Fallback: handed = false; break;
    }
  } else {
    handed = false;
  }
  if (!handed) state().setReady(id);
  handOver.gate->end(true);
  if (!folder.empty() && handOver.startWatch) handOver.startWatch(id, folder);
}

void handOverOnce(const HandOver& handOver, const std::string& id, const std::string& folder) {
  if (!handOver.gate->begin()) {
    logf("ID-overdracht loopt al of is gedaan; niets nieuws gestart");
    return;
  }
  handOverID(handOver, id, folder);
}

}  // namespace

bool HandOverGate::begin() {
  std::lock_guard<std::mutex> hold(lock_);
  if (phase_ != Phase::open) return false;
  phase_ = Phase::running;
  return true;
}

void HandOverGate::end(bool succeeded) {
  std::lock_guard<std::mutex> hold(lock_);
  phase_ = succeeded ? Phase::done : Phase::open;
}

Error prepare(const HandOver& handOver) {
  // Beside the download: when the server passes, it costs the customer nothing.
  startServerCheck(handOver.pairingCode);

  InstalledVerdict installed = judgeInstalled();
  if (installed.found) {
    // Never ended, written or started: it belongs to the customer.
    if (installed.why.empty()) {
      logf("de dienst gebruikt de server van de helpdesk; ID gevonden (%d cijfers)",
           installed.id.size());
      handOverOnce(handOver, installed.id, installed.folder);
      return {};
    }
    logf("geen ID doorgegeven: %s", installed.why);
    state().setInstalled();
    return {};
  }

  PathResult rustDesk = ensureRustDesk();
  if (rustDesk.error) {
    logf("RustDesk klaarzetten mislukt: %v", rustDesk.error);
    return rustDesk.error;
  }
  logf("RustDesk: %s, config: %s", rustDesk.path, configDir());
  if (Error failed = configureRustDesk()) return failed;
  if (Error failed = startRustDesk(rustDesk.path)) return failed;
  std::string id = waitForID();
  if (id.empty()) {
    logf("geen ID gevonden");
    return Error(std::string(noIDText));
  }
  logf("ID gevonden (%d cijfers)", id.size());
  handOverOnce(handOver, id, configDir());
  return {};
}

void finishWithID(const HandOver& handOver, const std::string& id) {
  handOverOnce(handOver, id, {});
}

bool submitManualID(const HandOver& handOver, const std::string& typed) {
  // Blanks, dashes, labels and other scripts' digits are dropped, not refused.
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (!isRustDeskID(digits)) return false;
  logf("ID handmatig ingevuld (%d cijfers)", digits.size());
  // The page keeps showing the hand-over that runs or succeeded.
  if (!handOver.gate->begin()) {
    logf("ID-overdracht loopt al of is gedaan; niets nieuws gestart");
    return true;
  }
  // Runs on the window's thread: the hand-over (clipboard, pairing) gets a task of its own.
  try {
    std::thread([handOver, digits] { handOverID(handOver, digits, {}); }).detach();
  } catch (const std::system_error&) {
    handOver.gate->end(false);
    return false;
  }
  return true;
}

void watchID(const std::string& pairingCode, std::string id, const std::string& folder) {
  const std::string file = joinPath(folder, rustdesk::idConfigFile);
  const auto deadline = clock().now() + watchFor;
  // Read (and logged by the reader) only when RustDesk wrote the file anew;
  // the first look always reads, as the file may have changed since `id`.
  std::string seen;
  while (clock().now() < deadline) {
    clock().sleep(pause);
    if (isFinalState(state().snapshot().at("remote"))) return;
    std::string text = readConfigText(file).text;
    if (text == seen) continue;
    seen = std::move(text);
    std::string now = readIDFromConfig(file, desktop().machineID());
    if (now.empty() || now == id) continue;
    id = now;
    logf("ID gewijzigd (%d cijfers)", id.size());
    desktop().copyToClipboard(id);
    state().replaceID(id);
    // An open request takes the new ID in place of the old one.
    if (!pairingCode.empty() && pairRemote(pairingCode, id) != PairOutcome::Paired) {
      logf("het gewijzigde ID kon niet worden doorgegeven");
    }
  }
}

void closeUp() {
  if (desktop().endOwnRustDesk(appDir()) == 0) return;
  logf("RustDesk gesloten");
  state().setClosed();
}

}  // namespace zq
