// The portable part of the server check's sockets: the loops over one
// non-blocking socket, the same over either system's socket API, and the
// connection built on them. The platform files supply the system calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "seams.h"

namespace zq {

// What one send or receive on a non-blocking socket did.
struct SocketResult {
  NetStatus status = NetStatus::ok;  // anything else ends the loop with it
  std::size_t bytes = 0;             // moved by the call; for a receive, 0 is the other side's end
};

// One open, non-blocking socket of a platform, closed when the object goes.
class SocketCalls {
 public:
  virtual ~SocketCalls() = default;
  // Until the socket can be read, or written with forWriting; timedOut after limit.
  virtual NetStatus wait(bool forWriting, std::chrono::milliseconds limit) = 0;
  // One send; a call the system asks to repeat moves 0 bytes and is ok.
  virtual SocketResult send(const char* data, std::size_t size) = 0;
  // One receive, repeated by the platform itself when the system asks.
  virtual SocketResult receive(char* data, std::size_t size) = 0;
};

// All of bytes, each wait for room within limit.
NetStatus sendAll(SocketCalls& socket, const std::string& bytes, std::chrono::milliseconds limit);
// Whatever one receive brings within limit, at most maxBytes, added to into;
// closed when the other side ended before anything came.
NetStatus receiveOnce(SocketCalls& socket, std::string& into, std::size_t maxBytes,
                      std::chrono::milliseconds limit);

// A connect's result: with status ok, a connection whose sends and receives
// are the loops above; otherwise the socket is closed.
Connected connectedOver(NetStatus status, std::unique_ptr<SocketCalls> socket);

// Adds text unless it is empty or the list has it already.
void addOnce(std::vector<std::string>& list, const std::string& text);

// The numeric text of each address in a resolver's answer, each once. Entry is
// the system's addrinfo (the same list on both systems); numericText gives an
// entry's text, empty when it has none.
template <class Entry, class NumericText>
std::vector<std::string> addressesOnce(const Entry* head, NumericText numericText) {
  std::vector<std::string> addresses;
  for (const Entry* entry = head; entry; entry = entry->ai_next) {
    addOnce(addresses, numericText(*entry));
  }
  return addresses;
}

}  // namespace zq
