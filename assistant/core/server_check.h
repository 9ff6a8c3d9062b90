// Before the technician tries: can this computer reach the help desk's
// RustDesk server, and does the server hold the key RustDesk will expect?
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zq {

// Where the check looks: the built-in server, on RustDesk's ports.
struct CheckTarget {
  std::string host;
  int rendezvousPort = 0;  // TCP and UDP
  int relayPort = 0;
};

CheckTarget builtInTarget();

// How one step ended.
enum class Outcome {
  ok,
  wrongKey,    // the rendezvous port answered for another key
  refused,     // nobody listens there, or something in between says so
  timedOut,    // no connection within the step's limit
  closed,      // the other side ended the connection before it answered
  noAnswer,    // connected or sent, and nothing came back in time
  unreadable,  // an answer that is not what the protocol sends there
  failed,      // any other network failure
  skipped,     // not tried: the name did not resolve
};

struct ServerCheck {
  bool resolved = false;
  Outcome rendezvous = Outcome::skipped;
  Outcome relay = Outcome::skipped;
  Outcome datagram = Outcome::skipped;
  std::chrono::milliseconds elapsed{0};
};

// What the customer is told, as the status object's "server" member.
inline constexpr std::string_view serverChecking = "checking";
inline constexpr std::string_view serverReachable = "ok";
inline constexpr std::string_view serverUnreachable = "unreachable";
inline constexpr std::string_view serverWrongKey = "wrong_key";

// The steps run side by side, each with its own limit, all within 5 s; the
// result is logged one line a step, in a fixed order.
ServerCheck runServerCheck(const CheckTarget& target);
std::string_view verdictOf(const ServerCheck& check);

// Tells the support site the results, under the pairing code; whatever it
// answers changes nothing.
void reportServerCheck(const std::string& pairingCode, const ServerCheck& check);

// Starts the check of the built-in server on a task of its own and returns at
// once. The task records the verdict for the page and, with a pairing code,
// tells the support site once. Nothing happens without a network seam.
void startServerCheck(const std::string& pairingCode);
// Waits within limit for a started check to end, its report included.
void waitForServerCheck(std::chrono::milliseconds limit);

// The warning box's words for a verdict; empty when there is nothing to tell.
std::string serverNotice(std::string_view verdict);

}  // namespace zq
