#include "entry.h"

#include <memory>
#include <thread>

#include "log.h"
#include "oneshot.h"
#include "page.h"
#include "pairing.h"
#include "seams.h"
#include "server_check.h"
#include "settings.h"
#include "state.h"
#include "support_links.h"

namespace zq {

namespace {

void followInBackground(const std::string& code) {
  std::thread(followPairingStatus, code).detach();
}

// The check ends within its own 5 s, and its report soon after; this only
// covers a preparation that ended sooner.
std::string serverNoticeWhenKnown() {
  using namespace std::chrono_literals;
  waitForServerCheck(8s);
  return serverNotice(state().snapshot()["server"]);
}

}  // namespace

int runEntry(const UIRunner& runUI, const PrepareFn& prepareFn) {
  state().setStart(std::string(platformName), supportURL(""));
  logf("ZQ Support %s gestart op %s", appVersion, platformName);
  const HandOver handOver{pairingCodeFromName(ownName()), followInBackground};
  logf("koppelcode in de naam: %v", !handOver.pairingCode.empty());

  // Shared with the worker, which may outlive this function.
  auto prepDone = std::make_shared<OneShot>();
  std::thread([prepDone, prepareFn, handOver] {
    if (Error failed = prepareFn(handOver)) state().setError(failed.message());
    prepDone->fire();
  }).detach();

  if (!runUI(pageHTML(), handOver)) return 0;

  prepDone->wait();
  Snapshot now = state().snapshot();
  if (now["step"] == "paired") {
    // The help desk has the ID (or was done already): nothing failed, and
    // the support page has nothing to add.
    std::string text =
        "Wij komen eraan. Uw verzoek is binnen. Wij kunnen pas meekijken als u in RustDesk op "
        "Toestaan klikt. Wij vragen nooit om een wachtwoord.";
    if (std::string notice = serverNoticeWhenKnown(); !notice.empty()) text += "\n\n" + notice;
    desktop().showInfo(text);
  } else if (!now["continue"].empty()) {
    openSupportPage(now["continue"]);
    if (std::string notice = serverNoticeWhenKnown(); !notice.empty()) desktop().showError(notice);
  } else {
    desktop().showError(
        "RustDesk kon niet automatisch worden klaargezet. Op de supportpagina kunt u het ID "
        "zelf invullen.");
    openSupportPage(now["manual"]);
  }
  return 0;
}

}  // namespace zq
