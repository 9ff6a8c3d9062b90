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

namespace zq {

namespace {

using std::chrono::milliseconds;

struct AddressList {
  addrinfo* head = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (head) freeaddrinfo(head);
  }
};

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

// A numeric address and port as the socket functions take it.
bool numericAddress(const std::string& address, int port, int type, AddressList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  return ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list.head) == 0 &&
         list.head != nullptr;
}

// Opens a non-blocking socket of the address's family and connects it,
// waiting at most limit; a datagram socket connects at once.
NetStatus connectSocket(const std::string& address, int port, int type, milliseconds limit,
                        Fd& socketFd) {
  AddressList list;
  if (!numericAddress(address, port, type, list)) return NetStatus::failed;
  const addrinfo& target = *list.head;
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

NetStatus receiveSome(int fd, std::string& into, std::size_t maxBytes, milliseconds limit) {
  if (NetStatus waited = waitFor(fd, POLLIN, limit); waited != NetStatus::ok) return waited;
  std::string buffer(std::max<std::size_t>(maxBytes, 1), '\0');
  ssize_t got = 0;
  do {
    got = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fromErrno(errno);
  if (got == 0 && maxBytes > 0) return NetStatus::closed;
  buffer.resize(static_cast<std::size_t>(got));
  into += buffer;
  return NetStatus::ok;
}

class LinuxConnection final : public Connection {
 public:
  explicit LinuxConnection(Fd& fd) : fd_(fd.release()) {}

  NetStatus send(const std::string& bytes, milliseconds limit) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (NetStatus waited = waitFor(fd_.get(), POLLOUT, limit); waited != NetStatus::ok) {
        return waited;
      }
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return fromErrno(errno);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return NetStatus::ok;
  }

  NetStatus receive(std::string& into, std::size_t maxBytes, milliseconds limit) override {
    return receiveSome(fd_.get(), into, maxBytes, limit);
  }

 private:
  Fd fd_;
};

class LinuxNetwork final : public Network {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList list;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list.head) != 0) return {};
    std::vector<std::string> addresses;
    for (const addrinfo* entry = list.head; entry; entry = entry->ai_next) {
      char text[NI_MAXHOST];
      if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
        continue;
      }
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.emplace_back(text);
      }
    }
    return addresses;
  }

  Connected connect(const std::string& address, int port, milliseconds limit) override {
    Fd fd;
    Connected result;
    result.status = connectSocket(address, port, SOCK_STREAM, limit, fd);
    if (result.status == NetStatus::ok) {
      result.connection = std::make_unique<LinuxConnection>(fd);
    }
    return result;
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
    return receiveSome(fd.get(), answer, maxBytes, limit);
  }
};

}  // namespace

std::unique_ptr<Network> makeNetwork() { return std::make_unique<LinuxNetwork>(); }

}  // namespace zq
