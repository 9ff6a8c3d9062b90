/*
 * Answers name lookups, connections and datagrams from tables that the test fills in, without
 * touching a real network. connect() copies the script of a port into a FakeConnection, which
 * plays it back and logs its traffic in the network's own call list. The network must therefore
 * outlive its connections. One lock guards the tables and the list here.
 */
#include "fake_network.h"

#include <memory>

namespace zq::testing {

namespace {

class FakeConnection final : public Connection {
 public:
  FakeConnection(FakeNetwork& network, std::string address, int port, FakePort script)
      : network_(network), address_(std::move(address)), port_(port), script_(std::move(script)) {}

  NetStatus send(const std::string& bytes, std::chrono::milliseconds limit) override {
    network_.record({"send", address_, port_, limit, bytes});
    return script_.send;
  }

  NetStatus receive(std::string& into, std::size_t maxBytes,
                    std::chrono::milliseconds limit) override {
    network_.record({"receive", address_, port_, limit, {}, maxBytes});
    // A used-up script looks like a silent peer, but the timeout is reported at once, without
    // waiting for the limit.
    if (next_ >= script_.replies.size()) return NetStatus::timedOut;
    auto [status, bytes] = script_.replies[next_++];
    // A reply longer than the room comes over in more than one piece.
    if (bytes.size() > maxBytes) {
      // next_ already points past this reply, so the rest is what the following call gets:
      // "abcdef" read with room for 4 gives "abcd", then "ef" with the same status.
      script_.replies.insert(script_.replies.begin() + static_cast<std::ptrdiff_t>(next_),
                             {status, bytes.substr(maxBytes)});
      bytes.resize(maxBytes);
    }
    into += bytes;
    return status;
  }

 private:
  FakeNetwork& network_;
  std::string address_;
  int port_;
  FakePort script_;
  std::size_t next_ = 0;
};

}  // namespace

std::vector<std::string> FakeNetwork::resolve(const std::string& host) {
  if (onResolve) onResolve();
  std::lock_guard<std::mutex> hold(lock_);
  auto found = names.find(host);
  return found == names.end() ? std::vector<std::string>{} : found->second;
}

Connected FakeNetwork::connect(const std::string& address, int port,
                               std::chrono::milliseconds limit) {
  // Logged before the lock below is taken, because record() takes the same non-recursive mutex.
  record({"connect", address, port, limit, {}});
  FakePort script;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = ports.find(port);
    if (found == ports.end()) return {nullptr, NetStatus::refused};
    script = found->second;
  }
  if (script.connect != NetStatus::ok) return {nullptr, script.connect};
  return {std::make_unique<FakeConnection>(*this, address, port, script), NetStatus::ok};
}

NetStatus FakeNetwork::exchangeDatagram(const std::string& address, int port,
                                        const std::string& datagram, std::string& answer,
                                        std::size_t maxBytes, std::chrono::milliseconds limit) {
  record({"datagram", address, port, limit, datagram});
  std::lock_guard<std::mutex> hold(lock_);
  if (datagrams.empty()) return NetStatus::timedOut;
  // Copies the entry, which pop_front is about to destroy. The queue is shared by all addresses
  // and ports.
  auto [status, bytes] = datagrams.front();
  datagrams.pop_front();
  // Unlike in receive(), whatever exceeds maxBytes is lost.
  answer = bytes.substr(0, maxBytes);
  return status;
}

std::vector<FakeCall> FakeNetwork::calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

void FakeNetwork::record(FakeCall call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(std::move(call));
}

}  // namespace zq::testing
