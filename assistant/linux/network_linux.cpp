// The server check's sockets on Linux: non-blocking, each wait bounded by poll.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fd_linux.h"
#include "platform.h"
#include "socket_io.h"

namespace zq {

namespace {

using std::chrono::milliseconds;

// The resolver's answer, freed once; null when there is none.
using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

AddressList lookUp(const char* host, const char* service, int type, int flags) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* head = nullptr;
  if (::getaddrinfo(host, service, &hints, &head) != 0) head = nullptr;
  return AddressList(head, ::freeaddrinfo);
}

NetStatus fromErrno(int error) {
  switch (error) {
    case ECONNREFUSED: return NetStatus::refused;
    case ETIMEDOUT: return NetStatus::timedOut;
    case ECONNRESET:
    case EPIPE: return NetStatus::closed;
    default: return NetStatus::failed;
  }
}

// Waits for events on fd within limit; timedOut when none came.
NetStatus waitFor(int fd, short events, milliseconds limit) {
  pollfd entry{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(std::max(limit, milliseconds(0)).count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return NetStatus::failed;
  if (ready == 0) return NetStatus::timedOut;
  return NetStatus::ok;
}

// Opens a non-blocking socket of the address's family and connects it,
// waiting at most limit; a datagram socket connects at once.
NetStatus connectSocket(const std::string& address, int port, int type, milliseconds limit,
                        Fd& socketFd) {
  // A numeric address and port, as the socket functions take it.
  const AddressList list =
      lookUp(address.c_str(), std::to_string(port).c_str(), type, AI_NUMERICHOST | AI_NUMERICSERV);
  if (!list) return NetStatus::failed;
  const addrinfo& target = *list;
  socketFd.reset(::socket(target.ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socketFd.get() < 0) return NetStatus::failed;
  if (::connect(socketFd.get(), target.ai_addr, target.ai_addrlen) == 0) return NetStatus::ok;
  if (errno != EINPROGRESS) return fromErrno(errno);
  if (NetStatus waited = waitFor(socketFd.get(), POLLOUT, limit); waited != NetStatus::ok) {
    return waited;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socketFd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return NetStatus::failed;
  }
  return error == 0 ? NetStatus::ok : fromErrno(error);
}

// The socket calls of the loops in socket_io, through poll, send and recv.
class PollSocket final : public SocketCalls {
 public:
  explicit PollSocket(Fd& fd) : fd_(fd.release()) {}

  NetStatus wait(bool forWriting, milliseconds limit) override {
    return waitFor(fd_.get(), forWriting ? POLLOUT : POLLIN, limit);
  }

  SocketResult send(const char* data, std::size_t size) override {
    const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return {fromErrno(errno)};
    return {NetStatus::ok, n > 0 ? static_cast<std::size_t>(n) : 0};
  }

  SocketResult receive(char* data, std::size_t size) override {
    ssize_t got = 0;
    do {
      got = ::recv(fd_.get(), data, size, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return {fromErrno(errno)};
    return {NetStatus::ok, static_cast<std::size_t>(got)};
  }

 private:
  Fd fd_;
};

class LinuxNetwork final : public Network {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    const AddressList list = lookUp(host.c_str(), nullptr, SOCK_STREAM, 0);
    return addressesOnce(list.get(), [](const addrinfo& entry) {
      char text[NI_MAXHOST];
      return ::getnameinfo(entry.ai_addr, entry.ai_addrlen, text, sizeof text, nullptr, 0,
                           NI_NUMERICHOST) == 0
                 ? std::string(text)
                 : std::string();
    });
  }

  Connected connect(const std::string& address, int port, milliseconds limit) override {
    Fd fd;
    const NetStatus status = connectSocket(address, port, SOCK_STREAM, limit, fd);
    return connectedOver(status, std::make_unique<PollSocket>(fd));
  }

  NetStatus exchangeDatagram(const std::string& address, int port, const std::string& datagram,
                             std::string& answer, std::size_t maxBytes,
                             milliseconds limit) override {
    Fd fd;
    // A connected datagram socket hears of an unreachable port from the system.
    if (NetStatus opened = connectSocket(address, port, SOCK_DGRAM, limit, fd);
        opened != NetStatus::ok) {
      return opened;
    }
    if (::send(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
      return fromErrno(errno);
    }
    PollSocket socket(fd);
    return receiveOnce(socket, answer, maxBytes, limit);
  }
};

}  // namespace

std::unique_ptr<Network> makeNetwork() { return std::make_unique<LinuxNetwork>(); }

}  // namespace zq
