#include "prepare.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "download.h"
#include "format.h"
#include "log.h"
#include "pairing.h"
#include "patterns.h"
#include "rustdesk_id.h"
#include "rustdesk_paths.h"
#include "seams.h"
#include "server_config.h"
#include "state.h"
#include "support_api.h"

namespace zq {

namespace {

// RustDesk needs a moment after a forced end, and writes its ID some time after start.
constexpr std::chrono::seconds pause{2};
constexpr std::chrono::seconds idDeadline{45};

constexpr std::string_view rejectedText =
    "Het platform herkent dit ID niet. Neem het ID uit RustDesk over";
// The page recognises this failure by its first words and explains it itself.
constexpr std::string_view noIDText =
    "RustDesk staat open, maar het ID kon niet automatisch worden uitgelezen";

Error configureRustDesk() {
  state().setStep("configuring");
  ConfigWrite written = writeServerConfig();
  if (written.error) {
    return Error(formatMessage("RustDesk kon niet worden ingesteld (%v)", written.error));
  }
  // RustDesk reads its settings only when it starts: a running one must go,
  // and is started again by startRustDesk because it no longer runs.
  if (written.changed && desktop().rustDeskRunning()) {
    desktop().stopRustDesk();
    clock().sleep(pause);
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

}  // namespace

Error prepare(const HandOver& handOver) {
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
  finishWithID(handOver, id);
  return {};
}

void finishWithID(const HandOver& handOver, const std::string& id) {
  desktop().copyToClipboard(id);
  if (!handOver.pairingCode.empty()) {
    state().beginPairing(id);
    switch (pairRemote(handOver.pairingCode, id)) {
      case PairOutcome::Paired:
        state().setPaired(std::string(supportapi::stateReady));
        handOver.startFollow(handOver.pairingCode);
        return;
      case PairOutcome::Closed: state().setPaired(std::string(supportapi::stateCompleted)); return;
      case PairOutcome::Rejected: state().setError(std::string(rejectedText)); return;
      case PairOutcome::Fallback: break;
    }
  }
  state().setReady(id);
}

bool submitManualID(const HandOver& handOver, const std::string& typed) {
  // Blanks, dashes, labels and other scripts' digits are dropped, not refused.
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (!isRustDeskID(digits)) return false;
  logf("ID handmatig ingevuld (%d cijfers)", digits.size());
  // Runs on the window's thread: the hand-over (clipboard, pairing) gets a task of its own.
  try {
    std::thread([handOver, digits] { finishWithID(handOver, digits); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace zq
