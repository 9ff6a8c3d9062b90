/*
 * Runs the program's entry point, runEntry, with two callbacks in place of the real window and the
 * real preparation, and checks what reaches the desktop, the log and the shared state. Both
 * callbacks get the same pairing code, taken from the name of the executable. While a window is
 * up, a failed preparation is left to the page; when the window callback returns an error, the
 * outcome of the preparation decides between a box, a browser page or both. A refused or absent
 * working folder ends the run before either callback.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "entry.h"
#include "fakes.h"
#include "log.h"
#include "paths.h"
#include "settings.h"
#include "state.h"
#include "support_links.h"

namespace zq {
namespace {

class EntryTest : public testing::SeamsTest {
 protected:
  // No window can be made: the window-less path runs.
  static Error noWindow(const std::string&, const HandOver&) {
    return Error("WebView2 is niet beschikbaar");
  }
};

const std::string boxText =
    "error RustDesk kon niet automatisch worden klaargezet. Op de supportpagina kunt u het ID "
    "zelf invullen.";

TEST_F(EntryTest, WindowPathLogsTheStartAndLeavesTheRestToThePage) {
  fakeDesktop.exePath = joinPath(utf8Path(root), "ZQ-Support-ABCDEFGH.exe");
  std::promise<void> prepared;
  std::string pageSeen, codeToWindow, codeToPrepare;
  int status = runEntry(
      [&](const std::string& page, const HandOver& handOver) {
        pageSeen = page;
        codeToWindow = handOver.pairingCode;
        // Blocks until the preparation has run, so runEntry has to run the two side by side;
        // waiting for the window to close first would hang this test.
        prepared.get_future().wait();  // the customer closes the window later
        return Error();
      },
      [&](const HandOver& handOver) {
        codeToPrepare = handOver.pairingCode;
        prepared.set_value();
        return Error("mislukt");
      });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(pageSeen.empty());
  EXPECT_EQ(codeToWindow, "ABCDEFGH");
  EXPECT_EQ(codeToPrepare, "ABCDEFGH");
  // The preparation failed with "mislukt", yet no box and no browser page may appear, and the exit
  // status is still 0.
  EXPECT_TRUE(fakeDesktop.calls().empty());
  std::vector<std::string> lines = logMessages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ZQ Support 1.0.4 gestart op " + std::string(platformName));
  EXPECT_EQ(lines[1], "koppelcode in de naam: true");
}

// Without a working folder of the user's own nothing starts: no window, no
// preparation, not even a log line; the box says why.
TEST_F(EntryTest, AWorkingFolderThatIsNotTheUsersOwnStopsTheRun) {
  struct Case {
    std::string name, local, temp;
    Error refused;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a stranger's folder", fakeDesktop.localData, "",
       Error("de map X is van een andere gebruiker"), "de map X is van een andere gebruiker"},
      {"no folder at all", "", "", Error(),
       "er is geen persoonlijke map gevonden om de bestanden in te bewaren"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop for each case keeps calls() down to this case's one box. It lives only for
    // this round, so services() must point back at the fixture's desktop before the round ends.
    testing::FakeDesktop desktop(utf8Path(root));
    desktop.localData = c.local;
    desktop.temp = c.temp;
    desktop.ownFolderError = c.refused;
    services().desktop = &desktop;
    bool started = false;
    EXPECT_EQ(runEntry(
                  [&](const std::string&, const HandOver&) {
                    started = true;
                    return Error();
                  },
                  [&](const HandOver&) {
                    started = true;
                    return Error();
                  }),
              0);
    EXPECT_FALSE(started);
    EXPECT_EQ(desktop.calls(),
              (std::vector<std::string>{"error ZQ Support is gestopt om u te beschermen: " +
                                        c.reason + ". Bel de helpdesk, dan helpen wij u verder."}));
    EXPECT_FALSE(std::filesystem::exists(fsPath(logPath())));
    services().desktop = &fakeDesktop;
  }
}

TEST_F(EntryTest, WithoutWindowAFailureShowsTheBoxThenTheManualPage) {
  // Starts non-empty, so the empty text checked below proves that the preparation ran and was
  // handed an empty code.
  std::string codeToPrepare = "?";
  EXPECT_EQ(runEntry(noWindow,
                     [&](const HandOver& handOver) {
                       codeToPrepare = handOver.pairingCode;
                       return Error("RustDesk downloaden mislukt (status 404)");
                     }),
            0);
  // The box has a fixed text and comes before the browser; the preparation's own error text is
  // found in the state instead.
  EXPECT_EQ(fakeDesktop.calls(), (std::vector<std::string>{boxText, "browser " + supportURL("")}));
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("step"), "error");
  EXPECT_EQ(s.at("error"), "RustDesk downloaden mislukt (status 404)");
  EXPECT_EQ(codeToPrepare, "");
  EXPECT_EQ(logMessages().at(1), "koppelcode in de naam: false");
}

TEST_F(EntryTest, WithoutWindowTheContinuePageOpensWithoutABox) {
  runEntry(noWindow, [](const HandOver&) {
    state().setReady("123456789");
    return Error();
  });
  EXPECT_EQ(fakeDesktop.calls(), (std::vector<std::string>{"browser " + supportURL("123456789")}));
}

TEST_F(EntryTest, WithoutWindowAHandOverThatWorkedIsToldAsSuch) {
  // Accepted ("ready") or closed already ("completed"): the help desk has the
  // ID, so no warning and no support page, only the news and what to do next.
  const std::string info =
      "info Wij komen eraan. Uw verzoek is binnen. Wij kunnen pas meekijken als u in RustDesk op "
      "Toestaan klikt. Wij vragen nooit om een wachtwoord.";
  // The fake desktop keeps its calls across rounds, so the expected list grows with it: one info
  // line after "ready", two after "completed".
  std::vector<std::string> expected;
  for (const char* remote : {"ready", "completed"}) {
    SCOPED_TRACE(remote);
    runEntry(noWindow, [remote](const HandOver&) {
      state().beginPairing("123456789");
      state().setPaired(remote);
      return Error();
    });
    expected.push_back(info);
    EXPECT_EQ(fakeDesktop.calls(), expected);
  }
}

}  // namespace
}  // namespace zq
