// A scripted network for the server check: names, ports and what each
// connection hears, with every call recorded.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "seams.h"

namespace zq::testing {

// What one TCP port does with a connection.
struct FakePort {
  NetStatus connect = NetStatus::ok;
  // Taken in order by receive; once they are used up it times out.
  std::vector<std::pair<NetStatus, std::string>> replies;
  NetStatus send = NetStatus::ok;
};

struct FakeCall {
  std::string what;  // "connect", "send", "receive", "datagram"
  std::string address;
  int port = 0;
  std::chrono::milliseconds limit{0};
  std::string bytes;  // what was sent
  std::size_t maxBytes = 0;  // receive: the room it gave
};

class FakeNetwork final : public Network {
 public:
  std::vector<std::string> resolve(const std::string& host) override;
  Connected connect(const std::string& address, int port,
                    std::chrono::milliseconds limit) override;
  NetStatus exchangeDatagram(const std::string& address, int port, const std::string& datagram,
                             std::string& answer, std::size_t maxBytes,
                             std::chrono::milliseconds limit) override;

  std::vector<FakeCall> calls() const;
  void record(FakeCall call);

  std::map<std::string, std::vector<std::string>> names;
  std::map<int, FakePort> ports;  // a port not listed refuses
  // Taken in order by exchangeDatagram; once used up it times out.
  std::deque<std::pair<NetStatus, std::string>> datagrams;
  // Runs in resolve, before it answers.
  std::function<void()> onResolve;

 private:
  mutable std::mutex lock_;
  std::vector<FakeCall> calls_;
};

}  // namespace zq::testing
