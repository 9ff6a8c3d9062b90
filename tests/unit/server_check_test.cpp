/*
 * Runs the server check against a scripted network and compares its outcomes, log lines, outgoing
 * bytes and time limits with what is expected. The fixture plugs a fake network and a fake HTTP
 * client into the shared services and scripts a healthy name, relay and UDP answer, so that a test
 * changes only the part it is about. Control then passes through check(), after which the tests
 * read the returned outcomes, the log and the recorded calls. Scripts must be in place before
 * check() runs, and a loop that runs it repeatedly has to refill the datagram queue and remove the
 * log each time.
 */
#include "server_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_http.h"
#include "fake_network.h"
#include "fakes.h"
#include "rendezvous_messages.h"
#include "rendezvous_wire.h"
#include "log.h"
#include "settings.h"
#include "state.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using testing::FakePort;
using Lines = std::vector<std::string>;
using Replies = std::vector<std::pair<NetStatus, std::string>>;

constexpr int rendezvousPort = 21116;
constexpr int relayPort = 21117;
const std::string host = "rustdesk.test";
const std::string address = "192.0.2.7";

// Builds the full text of an expected log line from its tail. The name in it comes from
// serverHost, while check() is given host as the name to resolve.
std::string line(const std::string& rest) { return "server " + std::string(serverHost) + ": " + rest; }

std::string framed(const std::string& message) { return rendezvous::writeFrame(message); }

// Holds the fakes and the two signing keys. The rendezvous port has no default script, so each
// test that gets as far as connecting sets one itself.
class ServerCheckTest : public testing::SeamsTest {
 protected:
  ServerCheckTest() {
    // The services keep the bare addresses of these members, so no check may still be running when
    // the fixture is destroyed.
    services().network = &fakeNetwork;
    services().http = &fakeHttp;
    fakeNetwork.names[host] = {address};
    fakeNetwork.ports[relayPort] = FakePort{};
    // One queued answer is enough for one check. A second check in the same test finds the queue
    // used up, which counts as silence, unless the test fills it again.
    fakeNetwork.datagrams.push_back({NetStatus::ok, testing::registerPkResponse(2)});
  }

  ServerCheck check() { return runServerCheck({host, rendezvousPort, relayPort}); }

  // The check's lines, without the closing one with its time.
  Lines checkLines() const {
    Lines lines = logMessages();
    // The closing line holds a duration and cannot be compared literally. Lines made by line()
    // have a space after "server", so this prefix does not drop them.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("servercontrole"); });
    return lines;
  }

  // Filters the recorded calls by kind and keeps their order. Calls pile up over a whole test, so
  // a test with several checks must subtract what was there before.
  std::vector<testing::FakeCall> callsOf(const std::string& what) const {
    std::vector<testing::FakeCall> out;
    for (const auto& call : fakeNetwork.calls()) {
      if (call.what == what) out.push_back(call);
    }
    return out;
  }

  testing::FakeNetwork fakeNetwork;
  testing::FakeHttp fakeHttp;
  const testing::SigningKey ours = testing::keyFromSeed(testing::standInSeed);
  // The seed text is exactly 32 characters, the length of an Ed25519 seed. Signatures made with
  // this pair are well formed but do not match the key in the build.
  const testing::SigningKey theirs = testing::keyFromSeed("some other server's key, 32 byte");
};

TEST_F(ServerCheckTest, TheTestBuildsCarryTheStandInKey) {
  // Everything below signs with this seed; a build with another key would make them lie.
  std::string encoded(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), ours.publicKey.data(), 32,
                    sodium_base64_VARIANT_ORIGINAL);
  // The libsodium length macro counts the closing NUL: 32 bytes give 44 characters plus one, so 45
  // are reserved and the last is cut off before comparing.
  encoded.resize(encoded.size() - 1);
  EXPECT_EQ(encoded, serverKey);
}

// --- TCP 21116: what the server says, and how it says it --------------------

struct RendezvousCase {
  const char* name;
  // The status of the connection, then the replies in the order they arrive. The hang-up on the
  // probe is the one case that sets a third member.
  FakePort port;
  Outcome outcome;
  // Only the tail of the line; line() puts the server's name in front.
  const char* logged;
};

// Covers both ways to learn about the key: a signed key exchange sent by the server, or the
// response to a punch-hole request. Each case checks the outcome and also the log text that
// belongs to it.
TEST_F(ServerCheckTest, JudgesWhatTheRendezvousPortAnswers) {
  const std::string proRight = framed(testing::keyExchangeSignedBy(ours));
  const std::string proWrong = framed(testing::keyExchangeSignedBy(theirs));
  // A well-formed message of a kind the check does not look for, used to show that such messages
  // are passed over and not taken as the answer.
  const std::string configUpdate = framed(testing::field(14, testing::varintField(1, 7)));
  // The header promises 100 bytes; 10 come.
  const std::string lying = framed(std::string(100, 'x')).substr(0, 12);
  const std::string hugeHeader = std::string("\x03\xff\xff\xff", 4);
  // Both keys are correctly signed and of the right size, so only their number makes this answer
  // unreadable.
  const std::string twoKeys = framed(testing::keyExchange(
      {testing::signedBy(ours, std::string(32, 'k')), testing::signedBy(ours, std::string(32, 'k'))}));
  // The signature is genuine, but it covers 5 bytes where a key has 32. A good signature alone
  // must not be enough.
  const std::string shortKey = framed(testing::keyExchange({testing::signedBy(ours, "short")}));
  // Silence is judged by what came before it: nothing at all gives noAnswer, while an unfinished
  // frame or only unrelated messages give unreadable. A hang-up gives closed, even halfway through
  // a frame. The pieces case cuts one frame into byte 0, bytes 1 to 40 and the rest, so neither
  // header nor body may be assumed to arrive in one read.
  const std::vector<RendezvousCase> cases = {
      {"Pro, our key", {NetStatus::ok, {{NetStatus::ok, proRight}}}, Outcome::ok,
       "poort 21116 bereikbaar, sleutel klopt"},
      {"Pro, another key", {NetStatus::ok, {{NetStatus::ok, proWrong}}}, Outcome::wrongKey,
       "poort 21116 bereikbaar, sleutel klopt niet"},
      {"open-source hbbs, key accepted",
       {NetStatus::ok, {{NetStatus::ok, framed(testing::punchHoleResponse(0))}}}, Outcome::ok,
       "poort 21116 bereikbaar, sleutel klopt"},
      {"open-source hbbs, licence mismatch",
       {NetStatus::ok, {{NetStatus::ok, framed(testing::punchHoleResponse(3))}}}, Outcome::wrongKey,
       "poort 21116 bereikbaar, sleutel klopt niet"},
      {"key exchange in pieces",
       {NetStatus::ok,
        {{NetStatus::ok, proRight.substr(0, 1)}, {NetStatus::ok, proRight.substr(1, 40)},
         {NetStatus::ok, proRight.substr(41)}}},
       Outcome::ok, "poort 21116 bereikbaar, sleutel klopt"},
      {"a message about something else first",
       {NetStatus::ok, {{NetStatus::ok, configUpdate + proWrong}}}, Outcome::wrongKey,
       "poort 21116 bereikbaar, sleutel klopt niet"},
      {"only messages about something else",
       {NetStatus::ok, {{NetStatus::ok, configUpdate + configUpdate + configUpdate}}},
       Outcome::unreadable, "poort 21116 niet bereikbaar (onleesbaar antwoord)"},
      {"closed port", {NetStatus::refused, {}}, Outcome::refused,
       "poort 21116 niet bereikbaar (verbinding geweigerd)"},
      {"packets swallowed", {NetStatus::timedOut, {}}, Outcome::timedOut,
       "poort 21116 niet bereikbaar (geen verbinding binnen de tijd)"},
      {"accepts and stays silent", {NetStatus::ok, {}}, Outcome::noAnswer,
       "poort 21116 niet bereikbaar (geen antwoord)"},
      {"accepts and hangs up", {NetStatus::ok, {{NetStatus::closed, ""}}}, Outcome::closed,
       "poort 21116 niet bereikbaar (verbinding verbroken)"},
      {"hangs up on the probe", {NetStatus::ok, {}, NetStatus::closed}, Outcome::closed,
       "poort 21116 niet bereikbaar (verbinding verbroken)"},
      {"a frame that lies about its length, then silence",
       {NetStatus::ok, {{NetStatus::ok, lying}}}, Outcome::unreadable,
       "poort 21116 niet bereikbaar (onleesbaar antwoord)"},
      {"a frame that lies about its length, then the end",
       {NetStatus::ok, {{NetStatus::ok, lying}, {NetStatus::closed, ""}}}, Outcome::closed,
       "poort 21116 niet bereikbaar (verbinding verbroken)"},
      {"a frame far too long", {NetStatus::ok, {{NetStatus::ok, hugeHeader}}}, Outcome::unreadable,
       "poort 21116 niet bereikbaar (onleesbaar antwoord)"},
      {"garbage", {NetStatus::ok, {{NetStatus::ok, "HTTP/1.1 400 Bad Request\r\n\r\n"}}},
       Outcome::unreadable, "poort 21116 niet bereikbaar (onleesbaar antwoord)"},
      {"two signed keys", {NetStatus::ok, {{NetStatus::ok, twoKeys}}}, Outcome::unreadable,
       "poort 21116 niet bereikbaar (onleesbaar antwoord)"},
      {"a signed key of the wrong size", {NetStatus::ok, {{NetStatus::ok, shortKey}}},
       Outcome::unreadable, "poort 21116 niet bereikbaar (onleesbaar antwoord)"},
  };
  for (const RendezvousCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNetwork.ports[rendezvousPort] = c.port;
    // Each check takes the answer from the queue, so every case needs a new one to keep the UDP
    // line the same.
    fakeNetwork.datagrams = {{NetStatus::ok, testing::registerPkResponse(2)}};
    // Without this, checkLines() would also return the lines of the cases before.
    std::filesystem::remove(logPath());
    ServerCheck result = check();
    EXPECT_EQ(result.rendezvous, c.outcome);
    // The relay and UDP lines are expected in every case: a bad result on the rendezvous port does
    // not stop the later steps.
    EXPECT_EQ(checkLines(), (Lines{line(c.logged), line("poort 21117 bereikbaar"),
                                   line("udp-poort 21116 bereikbaar")}));
  }
}

TEST_F(ServerCheckTest, TheProbeCarriesOurKeyAndAsksForNoPeer) {
  fakeNetwork.ports[rendezvousPort] = {NetStatus::ok, {{NetStatus::ok, framed(testing::punchHoleResponse(0))}}};
  check();
  auto sent = callsOf("send");
  ASSERT_EQ(sent.size(), 1u);
  // A punch-hole request whose only field is the licence key: no ID to punch to.
  const std::string request = testing::field(3, serverKey);
  // TCP messages go out inside a length frame. The datagram below is compared without one, since a
  // datagram has its own boundaries.
  EXPECT_EQ(sent[0].bytes, framed(testing::field(8, request)));
  auto datagrams = callsOf("datagram");
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].bytes, testing::field(15, testing::field(2, "zq") + testing::field(3, "zq")));
}

TEST_F(ServerCheckTest, ReadsNoMoreThanAFrame) {
  // Far more data than the check needs, offered in one reply, to see how much it asks for at a
  // time.
  fakeNetwork.ports[rendezvousPort] = {NetStatus::ok, {{NetStatus::ok, std::string(5000, '\x10')}}};
  check();
  auto receives = callsOf("receive");
  // With no receive at all the loop below would pass without testing anything.
  ASSERT_FALSE(receives.empty());
  for (const auto& call : receives) {
    // Four bytes of room for a header beyond the longest frame.
    EXPECT_LE(call.maxBytes, rendezvous::maxFrameBytes + 4);
  }
  EXPECT_EQ(checkLines()[0], line("poort 21116 niet bereikbaar (onleesbaar antwoord)"));
}

// --- the relay, UDP and the name ---------------------------------------------

TEST_F(ServerCheckTest, RelayAndDatagramLines) {
  fakeNetwork.ports[rendezvousPort] = {NetStatus::ok, {{NetStatus::ok, framed(testing::keyExchangeSignedBy(ours))}}};
  struct Case {
    NetStatus relay;
    std::deque<std::pair<NetStatus, std::string>> datagrams;
    // Counts the sends and not the replies: an empty queue still leads to two sends.
    std::size_t datagramsSent;
    Lines tail;
  };
  // Only silence leads to a second datagram. A refusal or an unreadable reply is already an
  // answer, so those cases stop after one.
  const std::vector<Case> cases = {
      {NetStatus::refused, {{NetStatus::ok, testing::registerPkResponse(2)}}, 1,
       {line("poort 21117 niet bereikbaar (verbinding geweigerd)"), line("udp-poort 21116 bereikbaar")}},
      {NetStatus::timedOut, {{NetStatus::refused, ""}}, 1,
       {line("poort 21117 niet bereikbaar (geen verbinding binnen de tijd)"),
        line("udp-poort 21116 niet bereikbaar (verbinding geweigerd)")}},
      // A lost datagram is sent again once.
      {NetStatus::ok, {{NetStatus::timedOut, ""}, {NetStatus::ok, testing::registerPkResponse(2)}}, 2,
       {line("poort 21117 bereikbaar"), line("udp-poort 21116 bereikbaar")}},
      {NetStatus::ok, {}, 2, {line("poort 21117 bereikbaar"), line("udp-poort 21116 niet bereikbaar (geen antwoord)")}},
      {NetStatus::ok, {{NetStatus::ok, testing::punchHoleResponse(0)}}, 1,
       {line("poort 21117 bereikbaar"), line("udp-poort 21116 niet bereikbaar (onleesbaar antwoord)")}},
  };
  for (const Case& c : cases) {
    fakeNetwork.ports[relayPort] = {c.relay, {}};
    fakeNetwork.datagrams = c.datagrams;
    // The record runs on over the cases. The third one starts with 2 datagrams already recorded
    // and ends with 4, which gives the expected 2.
    const std::size_t before = callsOf("datagram").size();
    std::filesystem::remove(logPath());
    ServerCheck result = check();
    Lines expected = {line("poort 21116 bereikbaar, sleutel klopt")};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(checkLines(), expected);
    EXPECT_EQ(callsOf("datagram").size() - before, c.datagramsSent);
    // Failure lines contain "niet" and success lines do not, so the expected verdict follows from
    // the tail. One failing port is enough for serverUnreachable, even with the right key.
    const bool allReached = std::none_of(c.tail.begin(), c.tail.end(), [](const std::string& l) {
      return l.find("niet") != std::string::npos;
    });
    EXPECT_EQ(verdictOf(result), allReached ? serverReachable : serverUnreachable);
  }
}

TEST_F(ServerCheckTest, AnUnknownNameIsTheOnlyLine) {
  fakeNetwork.names.clear();
  ServerCheck result = check();
  EXPECT_EQ(checkLines(), (Lines{line("naam onbekend")}));
  // Without an address there is nothing to connect to, so neither TCP nor UDP may be tried.
  EXPECT_TRUE(fakeNetwork.calls().empty());
  EXPECT_EQ(verdictOf(result), serverUnreachable);
}

TEST_F(ServerCheckTest, TriesTheNextAddressWhenOneRefuses) {
  // Ports are scripted by number and not by address, so a port that refuses does so on both
  // addresses.
  fakeNetwork.names[host] = {"2001:db8::7", address};
  fakeNetwork.ports[rendezvousPort] = {NetStatus::ok, {{NetStatus::ok, framed(testing::keyExchangeSignedBy(ours))}}};
  // The relay refuses on both addresses: each is tried once.
  fakeNetwork.ports[relayPort] = {NetStatus::refused, {}};
  check();
  auto connects = callsOf("connect");
  EXPECT_EQ(std::count_if(connects.begin(), connects.end(),
                          [](const auto& c) { return c.port == relayPort; }),
            2);
}

TEST_F(ServerCheckTest, EveryStepEndsWithinTheWholeCheck) {
  fakeNetwork.ports[rendezvousPort] = {NetStatus::ok, {}};
  // A resolver that takes 4.5 s leaves half a second for the rest.
  fakeNetwork.onResolve = [this] { fakeClock.advance(4500ms); };
  check();
  // Guards the loop below, which would prove nothing if the slow resolver had stopped the check
  // altogether.
  ASSERT_FALSE(fakeNetwork.calls().empty());
  for (const auto& call : fakeNetwork.calls()) {
    SCOPED_TRACE(call.what);
    EXPECT_LE(call.limit, 500ms);
  }
}

TEST_F(ServerCheckTest, EachStepHasItsOwnLimit) {
  fakeNetwork.ports[rendezvousPort] = {NetStatus::ok, {}};
  check();
  for (const auto& call : fakeNetwork.calls()) {
    SCOPED_TRACE(call.what);
    // These are the full limits, given when resolving costs no time. The test above shows the same
    // calls cut to what remains of the whole check.
    EXPECT_EQ(call.limit, call.what == "datagram" ? 1000ms : 2000ms);
  }
}

// --- verdicts, the notice and the report --------------------------------------

TEST_F(ServerCheckTest, AWrongKeyOutweighsTheRest) {
  ServerCheck check;
  // Filled in by hand, without a run, so verdictOf() is tested on its own. The local variable
  // hides the fixture's check().
  check.resolved = true;
  check.rendezvous = Outcome::wrongKey;
  check.relay = Outcome::refused;
  EXPECT_EQ(verdictOf(check), serverWrongKey);
  // Sets all three ports to ok, which together with a resolved name is what serverReachable takes.
  check.rendezvous = check.relay = check.datagram = Outcome::ok;
  EXPECT_EQ(verdictOf(check), serverReachable);
  EXPECT_TRUE(serverNotice(serverReachable).empty());
  EXPECT_TRUE(serverNotice(serverChecking).empty());
  // The customer hears only that the help desk must fix a setting.
  EXPECT_NE(serverNotice(serverWrongKey).find("instelling"), std::string::npos);
  EXPECT_EQ(serverNotice(serverWrongKey).find("sleutel"), std::string::npos);
  EXPECT_NE(serverNotice(serverUnreachable).find("ander netwerk"), std::string::npos);
}

TEST_F(ServerCheckTest, TheReportHasPlainMembersAndAnyAnswerWillDo) {
  // An error status must not lead to a retry: exactly one request is expected below.
  fakeHttp.answer(404, "{\"code\":\"not_found\"}");
  // An unknown name ends the check early, which is why the three ports are reported as "skipped".
  // The fake clock stands still, so the elapsed time is 0.
  fakeNetwork.names.clear();
  reportServerCheck("K7WX3PQA", check());
  auto requests = fakeHttp.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, std::string(supportBase) + "/api/v1/remote-pairing/checks");
  // The body is compared byte for byte, so the alphabetical order of the members counts, as does
  // every value being a string, the time included.
  EXPECT_EQ(requests[0].body,
            "{\"elapsed_ms\":\"0\",\"name\":\"unknown\",\"pairing_code\":\"K7WX3PQA\",\"platform\":\"" +
                std::string(platformName) +
                "\",\"result\":\"unreachable\",\"tcp_21116\":\"skipped\",\"tcp_21117\":\"skipped\","
                "\"udp_21116\":\"skipped\"}");
  // Nothing of it reaches the log: the call is optional for a site.
  EXPECT_EQ(checkLines(), (Lines{line("naam onbekend")}));
}

TEST_F(ServerCheckTest, NoNetworkSeamNoCheck) {
  services().network = nullptr;
  startServerCheck("K7WX3PQA");
  // The state must stay empty and not show a check in progress, because no result would ever
  // replace it.
  EXPECT_EQ(record.snapshot()["server"], "");
  EXPECT_TRUE(fakeHttp.requests().empty());
}

}  // namespace
}  // namespace zq
