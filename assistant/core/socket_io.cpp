/*
 * Turns single steps on a non-blocking socket into calls that wait: first for readiness, then one
 * system call, with a status other than ok handed straight back. The connection owns its socket
 * and sends and receives through these same loops.
 */
#include "socket_io.h"

#include <algorithm>

namespace zq {

using std::chrono::milliseconds;

NetStatus sendAll(SocketCalls& socket, const std::string& bytes, milliseconds limit) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The limit starts afresh for each wait, so a send in three parts may wait up to three limits.
    if (NetStatus waited = socket.wait(true, limit); waited != NetStatus::ok) return waited;
    const SocketResult step = socket.send(bytes.data() + sent, bytes.size() - sent);
    if (step.status != NetStatus::ok) return step.status;
    // A partial send resumes where it stopped: 4 of 10 bytes moved leaves 6 from offset 4. A step
    // of 0 bytes just waits again.
    sent += step.bytes;
  }
  return NetStatus::ok;
}

NetStatus receiveOnce(SocketCalls& socket, std::string& into, std::size_t maxBytes,
                      milliseconds limit) {
  if (NetStatus waited = socket.wait(false, limit); waited != NetStatus::ok) return waited;
  std::string buffer(std::max<std::size_t>(maxBytes, 1), '\0');
  const SocketResult got = socket.receive(buffer.data(), buffer.size());
  if (got.status != NetStatus::ok) return got.status;
  if (got.bytes == 0 && maxBytes > 0) return NetStatus::closed;
  // Cuts off the unused zero bytes before appending.
  buffer.resize(got.bytes);
  into += buffer;
  return NetStatus::ok;
}

namespace {

class SocketConnection final : public Connection {
 public:
  explicit SocketConnection(std::unique_ptr<SocketCalls> socket) : socket_(std::move(socket)) {}

  NetStatus send(const std::string& bytes, milliseconds limit) override {
    return sendAll(*socket_, bytes, limit);
  }

  NetStatus receive(std::string& into, std::size_t maxBytes, milliseconds limit) override {
    return receiveOnce(*socket_, into, maxBytes, limit);
  }

 private:
  std::unique_ptr<SocketCalls> socket_;
};

}  // namespace

Connected connectedOver(NetStatus status, std::unique_ptr<SocketCalls> socket) {
  Connected result;
  result.status = status;
  // On failure the connection stays null and the socket goes with the parameter.
  if (status == NetStatus::ok) result.connection = std::make_unique<SocketConnection>(std::move(socket));
  return result;
}

void addOnce(std::vector<std::string>& list, const std::string& text) {
  if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) {
    list.push_back(text);
  }
}

}  // namespace zq
