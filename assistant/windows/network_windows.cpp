// The server check's sockets on Windows: Winsock (ws2_32, a known DLL),
// non-blocking, each wait bounded by select.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "socket_io.h"

namespace zq {

namespace {

using std::chrono::milliseconds;

// Winsock is started once, on first use, and never stopped: the process
// ends with ExitProcess while a late resolver task may still run.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }
  SOCKET get() const { return s_; }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = s;
  }
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

// The resolver's answer, freed once; null when there is none.
using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddressList lookUp(const char* host, const char* service, int type, int flags) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* head = nullptr;
  if (getaddrinfo(host, service, &hints, &head) != 0) head = nullptr;
  return AddressList(head, freeaddrinfo);
}

NetStatus fromError(int error) {
  switch (error) {
    case WSAECONNREFUSED: return NetStatus::refused;
    case WSAETIMEDOUT: return NetStatus::timedOut;
    // A datagram socket hears of an unreachable port as a reset.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN: return NetStatus::closed;
    default: return NetStatus::failed;
  }
}

timeval toTimeval(milliseconds limit) {
  const long long ms = std::max<long long>(limit.count(), 0);
  timeval tv;
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

// Waits until s can be read (or written, with forWriting) within limit. A
// failed connect shows in the exception set.
NetStatus waitFor(SOCKET s, bool forWriting, milliseconds limit) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval tv = toTimeval(limit);
  const int n = select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &tv);
  if (n == SOCKET_ERROR) return fromError(WSAGetLastError());
  if (n == 0) return NetStatus::timedOut;
  if (FD_ISSET(s, &failed)) {
    int error = 0;
    int size = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    return error == 0 ? NetStatus::failed : fromError(error);
  }
  return NetStatus::ok;
}

NetStatus connectSocket(const std::string& address, int port, int type, milliseconds limit,
                        Socket& socket) {
  if (!winsockReady()) return NetStatus::failed;
  const AddressList list =
      lookUp(address.c_str(), std::to_string(port).c_str(), type, AI_NUMERICHOST | AI_NUMERICSERV);
  if (!list) return NetStatus::failed;
  const addrinfo& target = *list;
  // Not inherited by the RustDesk this program starts.
  socket.reset(WSASocketW(target.ai_family, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return NetStatus::failed;
  u_long nonBlocking = 1;
  if (ioctlsocket(socket.get(), FIONBIO, &nonBlocking) != 0) return NetStatus::failed;
  if (::connect(socket.get(), target.ai_addr, static_cast<int>(target.ai_addrlen)) == 0) {
    return NetStatus::ok;
  }
  const int error = WSAGetLastError();
  if (error != WSAEWOULDBLOCK) return fromError(error);
  return waitFor(socket.get(), true, limit);
}

// The socket calls of the loops in socket_io, through select, send and recv.
class SelectSocket final : public SocketCalls {
 public:
  explicit SelectSocket(Socket& socket) : socket_(socket.release()) {}

  NetStatus wait(bool forWriting, milliseconds limit) override {
    return waitFor(socket_.get(), forWriting, limit);
  }

  SocketResult send(const char* data, std::size_t size) override {
    const int n = ::send(socket_.get(), data, static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return {NetStatus::ok, static_cast<std::size_t>(n)};
    const int error = WSAGetLastError();
    return {error == WSAEWOULDBLOCK ? NetStatus::ok : fromError(error)};
  }

  SocketResult receive(char* data, std::size_t size) override {
    const int got = recv(socket_.get(), data, static_cast<int>(size), 0);
    if (got == SOCKET_ERROR) return {fromError(WSAGetLastError())};
    return {NetStatus::ok, static_cast<std::size_t>(got)};
  }

 private:
  Socket socket_;
};

class WinsockNetwork final : public Network {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    if (!winsockReady()) return {};
    const AddressList list = lookUp(host.c_str(), nullptr, SOCK_STREAM, 0);
    return addressesOnce(list.get(), [](const addrinfo& entry) {
      char text[NI_MAXHOST];
      return getnameinfo(entry.ai_addr, static_cast<socklen_t>(entry.ai_addrlen), text,
                         sizeof text, nullptr, 0, NI_NUMERICHOST) == 0
                 ? std::string(text)
                 : std::string();
    });
  }

  Connected connect(const std::string& address, int port, milliseconds limit) override {
    Socket socket;
    const NetStatus status = connectSocket(address, port, SOCK_STREAM, limit, socket);
    return connectedOver(status, std::make_unique<SelectSocket>(socket));
  }

  NetStatus exchangeDatagram(const std::string& address, int port, const std::string& datagram,
                             std::string& answer, std::size_t maxBytes,
                             milliseconds limit) override {
    Socket socket;
    if (NetStatus opened = connectSocket(address, port, SOCK_DGRAM, limit, socket);
        opened != NetStatus::ok) {
      return opened;
    }
    if (::send(socket.get(), datagram.data(), static_cast<int>(datagram.size()), 0) ==
        SOCKET_ERROR) {
      return fromError(WSAGetLastError());
    }
    SelectSocket open(socket);
    const NetStatus got = receiveOnce(open, answer, maxBytes, limit);
    // An unreachable port comes back as a reset of the datagram socket.
    return got == NetStatus::closed ? NetStatus::refused : got;
  }
};

}  // namespace

std::unique_ptr<Network> makeNetwork() { return std::make_unique<WinsockNetwork>(); }

}  // namespace zq
