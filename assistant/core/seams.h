// The few ways the core reaches the operating system. The platform folders
// implement them; tests replace them with fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace zq {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Callbacks of one streamed GET. onHead sees the final response (after all
// redirects) before any of its body; returning false stops the transfer
// without reading the body. onData returning false aborts the transfer.
struct GetHandler {
  std::function<bool(int status, const std::string& finalURL)> onHead;
  std::function<bool(const char* data, std::size_t size)> onData;
  // When set, a body longer than this is not taken: a final response that
  // announces more is stopped before its body, and a body that grows past it
  // (chunked or without a length) is stopped as it arrives.
  std::uintmax_t maxBody = 0;
};

struct GetResult {
  bool gotResponse = false;  // the final response's status line arrived
  int status = 0;
  // Where the exchange ended; when it started on https and any hop was plain
  // http, the first such address instead, so that a caller that wants https
  // all the way needs to look at this one URL only.
  std::string finalURL;
  // Set when no response arrived, or the body did not arrive whole: a broken
  // connection, the time limit, an aborted transfer, or an end that cannot be
  // told from a cut (no length, no chunks and no real close of the TLS).
  Error error;
  // The body was longer than the handler's maxBody (announced or arriving).
  bool tooLong = false;
};

// An API answer is small; a longer one is a bad answer, not read past this.
inline constexpr std::size_t maxAnswerBytes = 64 * 1024;

struct PostResult {
  int status = 0;    // 0 when no response arrived
  std::string body;  // empty when the answer was longer than maxAnswerBytes
  Error error;       // set only when no response arrived
};

class Http {
 public:
  virtual ~Http() = default;
  // Follows up to 10 redirects (more fails); certificates always verified;
  // the limit covers connecting, redirects and the whole body.
  virtual GetResult get(const std::string& url, std::chrono::milliseconds limit,
                        const GetHandler& handler) = 0;
  // Sends body with its length and exactly the given headers.
  virtual PostResult post(const std::string& url, const Headers& headers, const std::string& body,
                          std::chrono::milliseconds limit) = 0;
};

// A program on its way from the support site to the working folder. While it
// is written, no other process may write to it.
class ProgramFile {
 public:
  virtual ~ProgramFile() = default;
  // False when the piece could not be written.
  virtual bool write(const char* data, std::size_t size) = 0;
  // False when the file could not be written to the end (a full disk).
  virtual bool close() = 0;
  // Whatever the closed file needs before it may replace the old copy: the
  // run bit, the platform's check of the program. An error means it may not.
  virtual Error makeReady() = 0;
};

struct OpenedProgramFile {
  std::unique_ptr<ProgramFile> file;
  Error error;  // set when there is no file
};

// A RustDesk installed as a service, as far as a program without admin rights sees it.
struct InstalledRustDesk {
  bool found = false;    // the service is registered (Linux: its process runs as another user)
  bool running = false;  // and it runs
  // The configuration folder the service itself uses; empty when unknown. It
  // is read only where this program may read it.
  std::string configDir;
};

// A program in the working folder, held open from its check until it has
// been started, so that what was checked is what starts: while held, no other
// process can write to it, and a file put in its place is not the one started.
class HeldProgram {
 public:
  virtual ~HeldProgram() = default;
  virtual const std::string& path() const = 0;
  // Reads the whole file from its start through the held handle, piece by
  // piece; false when it cannot be read to the end or `piece` says stop.
  virtual bool read(const std::function<bool(const char* data, std::size_t size)>& piece) = 0;
  // The platform's own check of the held file, the same as after a download:
  // the signature, its publisher and issuer on Windows; on Linux a regular
  // file of this user that nobody else may write.
  virtual Error check() = 0;
};

struct OpenedHeldProgram {
  std::unique_ptr<HeldProgram> program;
  Error error;  // set when there is no program
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // First candidate for the working folder (LOCALAPPDATA; XDG data home on Linux).
  virtual std::string localDataDir() = 0;
  virtual std::string tempDir() = 0;
  // RustDesk's configuration folder (APPDATA\RustDesk\config; XDG config home on Linux).
  virtual std::string rustDeskConfigDir() = 0;
  // Full path of the running executable, empty when unknown.
  virtual std::string executablePath() = 0;

  virtual bool rustDeskRunning() = 0;
  virtual void stopRustDesk() = 0;
  // Only asks; never changes, stops or starts the service.
  virtual InstalledRustDesk installedRustDesk() = 0;
  // Ends the RustDesk this run started: what launchRustDesk started, what
  // runs from `folder`, and whatever those started. Returns how many ended.
  virtual int endOwnRustDesk(const std::string& folder) = 0;
  // Opens a program file and holds it for its check and start.
  virtual OpenedHeldProgram holdProgram(const std::string& path) = 0;
  // Starts the held program in its own folder, without arguments, while the
  // caller still holds it.
  virtual Error launchRustDesk(HeldProgram& program) = 0;

  virtual void openBrowser(const std::string& url) = 0;
  // Both block until the customer dismisses the box: a warning, and news
  // that needs no action beyond what it says.
  virtual void showError(const std::string& message) = 0;
  virtual void showInfo(const std::string& message) = 0;
  virtual void copyToClipboard(const std::string& id) = 0;
  // Empty when it cannot be read.
  virtual std::string machineID() = 0;

  // Replaces `to` by `from` in one step (a rename over an existing file).
  virtual Error replaceFile(const std::string& from, const std::string& to) = 0;
  // Makes the working folder when it is missing and checks that it is the
  // user's own: the reason in Dutch when it is not. By default it is only made
  // (Windows: the profile's folders are the user's own by their rights).
  virtual Error makeOwnFolder(const std::string& folder);
  // Appends the text to the file, made rw-r--r-- (within the umask) when it
  // is missing; false when it cannot. Linux never writes through a link.
  virtual bool appendToFile(const std::string& path, std::string_view text);
  // Creates or empties the file a program is downloaded into. Child processes
  // must not inherit it: a program that any process holds open for writing
  // cannot be started.
  virtual OpenedProgramFile createProgramFile(const std::string& path) = 0;
};

// The server check's few socket operations. Addresses are numeric texts
// ("192.0.2.7", "2001:db8::7"), so the core never sees a socket address.
enum class NetStatus { ok, refused, timedOut, closed, failed };

// One TCP connection; closed when the object goes.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual NetStatus send(const std::string& bytes, std::chrono::milliseconds limit) = 0;
  // Whatever arrives first within limit, at most maxBytes; closed when the
  // other side ended the connection before anything came.
  virtual NetStatus receive(std::string& into, std::size_t maxBytes,
                            std::chrono::milliseconds limit) = 0;
};

struct Connected {
  std::unique_ptr<Connection> connection;  // set when status is ok
  NetStatus status = NetStatus::failed;
};

class Network {
 public:
  virtual ~Network() = default;
  // The host's addresses; empty when the name does not resolve. It may take
  // as long as the system's resolver does: the caller bounds the wait.
  virtual std::vector<std::string> resolve(const std::string& host) = 0;
  virtual Connected connect(const std::string& address, int port,
                            std::chrono::milliseconds limit) = 0;
  // Sends one datagram and waits within limit for the first one back (at
  // most maxBytes). refused when the system learned that nobody listens.
  virtual NetStatus exchangeDatagram(const std::string& address, int port,
                                     const std::string& datagram, std::string& answer,
                                     std::size_t maxBytes, std::chrono::milliseconds limit) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The real clock: nothing of the OS beyond the standard library.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  void sleep(std::chrono::milliseconds duration) override;
};

class AssistantState;

// What the core's tasks reach: the seams, and the one progress record (state.h).
struct Services {
  Http* http = nullptr;
  Desktop* desktop = nullptr;
  Clock* clock = nullptr;
  AssistantState* state = nullptr;
  // Without one (most tests) the server check is not made.
  Network* network = nullptr;
};

// Set once by the program's entry (or a test) before any other task starts.
Services& services();
inline Http& http() { return *services().http; }
inline Desktop& desktop() { return *services().desktop; }
inline Clock& clock() { return *services().clock; }

}  // namespace zq
