#include "entry.h"

#include <memory>
#include <string_view>
#include <thread>

#include "app_dir.h"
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

// Once the help desk is done, the RustDesk this run started goes too.
void followInBackground(const std::string& code) {
  std::thread([code] { followPairingStatus(code, closeUp); }).detach();
}

constexpr std::string_view installedText =
    "Op deze computer staat RustDesk al als vaste installatie. Die laten wij zoals hij is. Wij "
    "kunnen niet zien dat die RustDesk met onze helpdesk werkt, dus zo kunnen wij niet "
    "meekijken. Neem contact op met de helpdesk en vertel dat u deze melding ziet.";

// The check ends within its own 5 s, and its report soon after; this only
// covers a preparation that ended sooner.
std::string serverNoticeWhenKnown() {
  using namespace std::chrono_literals;
  waitForServerCheck(8s);
  return serverNotice(state().snapshot()["server"]);
}

// Without a window the run ends here: a message box, the support page, or both.
void endWithoutWindow() {
  Snapshot now = state().snapshot();
  if (now["step"] == "paired") {
    // The help desk has the ID (or was done already): nothing failed, and
    // the support page has nothing to add.
    std::string text =
        "Wij komen eraan. Uw verzoek is binnen. Wij kunnen pas meekijken als u in RustDesk op "
        "Toestaan klikt. Wij vragen nooit om een wachtwoord.";
    if (std::string notice = serverNoticeWhenKnown(); !notice.empty()) text += "\n\n" + notice;
    desktop().showInfo(text);
  } else if (now["step"] == "installed") {
    desktop().showError(std::string(installedText));
  } else if (!now["continue"].empty()) {
    openSupportPage(now["continue"]);
    if (std::string notice = serverNoticeWhenKnown(); !notice.empty()) desktop().showError(notice);
  } else {
    desktop().showError(
        "RustDesk kon niet automatisch worden klaargezet. Op de supportpagina kunt u het ID "
        "zelf invullen.");
    openSupportPage(now["manual"]);
  }
}

}  // namespace

int runEntry(const UIRunner& runUI, const PrepareFn& prepareFn) {
  // RustDesk is started from this folder: in a folder others can change, a
  // stranger's program would run in its place.
  if (Error unsafe = makeAppDir()) {
    desktop().showError("ZQ Support is gestopt om u te beschermen: " + unsafe.message() +
                        ". Bel de helpdesk, dan helpen wij u verder.");
    return 0;
  }
  state().setStart(std::string(platformName), supportURL(""));
  logf("ZQ Support %s gestart op %s", appVersion, platformName);
  const std::string code = pairingCodeFromName(ownName());
  const HandOver handOver{code, followInBackground,
                          [code](const std::string& id, const std::string& folder) {
                            std::thread(watchID, code, id, folder).detach();
                          }};
  logf("koppelcode in de naam: %v", !handOver.pairingCode.empty());

  // Shared with the worker, which may outlive this function.
  auto prepDone = std::make_shared<OneShot>();
  std::thread([prepDone, prepareFn, handOver] {
    if (Error failed = prepareFn(handOver)) state().setError(failed.message());
    prepDone->fire();
  }).detach();

  if (!runUI(pageHTML(), handOver)) return 0;

  prepDone->wait();
  endWithoutWindow();
  return 0;
}

}  // namespace zq
