// The Linux HTTPS client: libcurl, verifying against the system's CAs. The
// API calls keep their connection from one to the next (a status poll every
// 5 s would otherwise pay a TLS handshake each time); the download has one
// of its own.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "format.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"

namespace zq {

namespace {

constexpr long maxRedirects = 10;
// Larger reads than curl's 16 KB default keep a fast download cheap. Only a
// fresh handle takes it: curl refuses a new size once a handle has its buffer.
constexpr long receiveBuffer = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, CertDeleter>;

// The test builds' extra CAs, read once. They join the system's trust in each
// TLS context, so curl keeps reading its own bundle file as a shipped build
// does and no copy of the bundle is held. Empty when the file has none.
const std::vector<Cert>& extraCAs() {
  static std::vector<Cert> certs;
  static std::once_flag once;
  std::call_once(once, [] {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(std::string(caBundle).c_str(), "r"),
                                                 BIO_free);
    while (in) {
      Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      certs.push_back(std::move(cert));
    }
    ERR_clear_error();  // the end of the file reads as an error
  });
  return certs;
}

// Follows the header blocks of one exchange to find the final response: the
// first one that is neither informational (1xx) nor a redirect curl follows.
struct Exchange {
  CURL* easy = nullptr;
  bool haveFinal = false;
  bool locationSeen = false;
  int status = 0;
  std::string finalURL;
  bool startedHTTPS = false;
  std::string plainHop;  // the first plain-http address after an https start
  // How the final response's body ends: a length, chunks, or the close.
  bool lengthGiven = false;
  bool chunked = false;
  bool closeNotify = false;  // the server closed the TLS for real
  // Called once when the final response's headers are complete.
  std::function<bool()> onFinal;
  std::function<bool(const char*, std::size_t)> onBody;
  bool stoppedByCaller = false;
  // A final response announcing more, or a body growing past it, is stopped.
  std::uintmax_t maxBody = 0;  // 0: any length
  std::uintmax_t announced = 0;
  std::uintmax_t received = 0;
  bool tooLong = false;

  std::size_t header(const char* data, std::size_t size) {
    if (haveFinal) return size;  // trailers
    std::string_view line(data, size);
    if (startsWithNoCase(line, "HTTP/")) {
      locationSeen = lengthGiven = chunked = false;
      announced = 0;
    } else if (startsWithNoCase(line, "location:")) {
      locationSeen = true;
    } else if (startsWithNoCase(line, "content-length:")) {
      lengthGiven = true;
      announced = std::strtoumax(std::string(line.substr(15)).c_str(), nullptr, 10);
    } else if (startsWithNoCase(line, "transfer-encoding:")) {
      std::string value(line.substr(18));
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked = value.find("chunked") != std::string::npos;
    } else if (line == "\r\n" || line == "\n") {
      char* hop = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &hop);
      if (startedHTTPS && plainHop.empty() && hop && !startsWithNoCase(hop, "https:"))
        plainHop = hop;
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      bool informational = code < 200;
      bool followed = code >= 300 && code < 400 && locationSeen;
      if (informational || followed) return size;
      haveFinal = true;
      closeNotify = false;  // only the final response's connection counts
      status = static_cast<int>(code);
      finalURL = !plainHop.empty() ? plainHop : hop ? hop : "";
      if (maxBody != 0 && lengthGiven && announced > maxBody) {
        tooLong = true;
        return 0;
      }
      if (onFinal && !onFinal()) {
        stoppedByCaller = true;
        return 0;
      }
    }
    return size;
  }

  std::size_t body(const char* data, std::size_t size) {
    if (!haveFinal) return size;  // bodies of redirects are not ours
    received += size;
    if (maxBody != 0 && received > maxBody) {
      tooLong = true;
      return 0;
    }
    if (onBody && !onBody(data, size)) {
      stoppedByCaller = true;
      return 0;
    }
    return size;
  }
};

std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Exchange*>(self)->header(data, size * count);
}

std::size_t bodyCallback(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Exchange*>(self)->body(data, size * count);
}

// An easy handle, which keeps its connections from one transfer to the next.
// OpenSSL hands each connection's TLS records to tlsMessage with this as its
// argument for as long as the connection lives, so the handle (not a
// transfer) is that argument and names the exchange under way, if any.
struct Handle {
  Exchange* exchange = nullptr;  // declared first: outlives the connections
  Easy easy{curl_easy_init()};
};

// Sees every TLS record; a close_notify alert from the server is a real end.
void tlsMessage(int written, int, int type, const void* data, std::size_t size, SSL*, void* self) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  Exchange* exchange = static_cast<Handle*>(self)->exchange;
  if (exchange && !written && type == SSL3_RT_ALERT && size >= 2 &&
      bytes[1] == SSL_AD_CLOSE_NOTIFY) {
    exchange->closeNotify = true;
  }
}

CURLcode tlsContext(CURL*, void* context, void* self) {
  auto* tls = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_msg_callback(tls, tlsMessage);
  SSL_CTX_set_msg_callback_arg(tls, self);
  if (!caBundle.empty()) {
    const std::vector<Cert>& extra = extraCAs();
    if (extra.empty()) return CURLE_SSL_CACERT_BADFILE;
    for (const Cert& cert : extra) X509_STORE_add_cert(SSL_CTX_get_cert_store(tls), cert.get());
  }
  return CURLE_OK;
}

// Without a length or chunks, only the close ends the body, and only a TLS
// close_notify tells that close from a cut (curl takes either for the end).
bool endUnknown(CURL* easy, const Exchange& exchange) {
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  bool framedByStream = version >= CURL_HTTP_VERSION_2_0;
  bool noBody = exchange.status == 204 || exchange.status == 304;
  if (framedByStream || noBody || exchange.lengthGiven || exchange.chunked) return false;
  return !exchange.closeNotify;
}

// Sets options in turn until one fails; rc keeps the first failure.
struct Options {
  CURL* easy;
  CURLcode rc = CURLE_OK;
  template <class Value>
  void operator()(CURLoption option, Value value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  }
};

// One request on a handle: what it learns of the exchange, curl's error
// text. Afterwards the handle keeps its connections and nothing of the request.
struct Transfer {
  explicit Transfer(Handle& on) : handle(on), easy(on.easy.get()) {
    exchange.easy = easy;
    handle.exchange = &exchange;
  }
  ~Transfer() {
    if (easy) curl_easy_reset(easy);
    handle.exchange = nullptr;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Handle& handle;
  CURL* easy;
  Exchange exchange;
  char errorText[CURL_ERROR_SIZE] = "";
};

// The settings every request shares: verification, redirects, one time limit.
CURLcode configure(Transfer& transfer, const std::string& url, std::chrono::milliseconds limit) {
  Exchange& exchange = transfer.exchange;
  Options set{transfer.easy};
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, transfer.errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, maxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, headerCallback);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, bodyCallback);
  set(CURLOPT_WRITEDATA, &exchange);
  exchange.startedHTTPS = startsWithNoCase(url, "https:");
  set(CURLOPT_SSL_CTX_FUNCTION, tlsContext);
  set(CURLOPT_SSL_CTX_DATA, &transfer.handle);
  return set.rc;
}

// Exactly the given headers: curl's own Accept, Content-Type and Expect go
// unless the caller names them. False when memory ran out.
bool exactHeaders(const Headers& headers, List& list) {
  bool failed = false;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
      failed = true;
      return;
    }
    (void)list.release();  // the same list, one longer
    list.reset(next);
  };
  auto given = [&](std::string_view name) {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && startsWithNoCase(key, name)) return true;
    }
    return false;
  };
  for (const auto& [key, value] : headers) add(key + ": " + value);
  for (std::string_view name : {"Accept", "Content-Type", "Expect"}) {
    if (!given(name)) add(std::string(name) + ":");
  }
  return !failed;
}

CURLcode postOptions(CURL* easy, const std::string& url, const std::string& body,
                     curl_slist* headers) {
  Options set{easy};
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, headers);
  // Like WinHTTP by default: a request sent over https is never redirected
  // to plain http, where its body would travel readable.
  if (startsWithNoCase(url, "https:")) set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  return set.rc;
}

Error curlError(CURLcode rc, const char* errorText) {
  std::string message = curl_easy_strerror(rc);
  if (errorText[0] != '\0') message += ": " + std::string(errorText);
  return Error(message);
}

// How a finished GET ended, from what its exchange saw.
Error getError(const Transfer& transfer, CURLcode rc) {
  const Exchange& exchange = transfer.exchange;
  if (exchange.tooLong) return Error("the body is longer than allowed");
  if (exchange.stoppedByCaller) return Error("transfer stopped by the receiver");
  if (rc != CURLE_OK) return curlError(rc, transfer.errorText);
  if (exchange.haveFinal && endUnknown(transfer.easy, exchange)) {
    return Error("the body ended without a length, chunks or a real close");
  }
  return {};
}

class CurlHttp final : public Http {
 public:
  GetResult get(const std::string& url, std::chrono::milliseconds limit,
                const GetHandler& handler) override {
    GetResult result;
    Handle own;
    Transfer transfer(own);
    if (!transfer.easy) {
      result.error = Error("curl_easy_init failed");
      return result;
    }
    Exchange& exchange = transfer.exchange;
    exchange.onFinal = [&] {
      return !handler.onHead || handler.onHead(exchange.status, exchange.finalURL);
    };
    exchange.onBody = handler.onData;
    exchange.maxBody = handler.maxBody;
    CURLcode rc = configure(transfer, url, limit);
    if (rc == CURLE_OK) rc = curl_easy_setopt(transfer.easy, CURLOPT_HTTPGET, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(transfer.easy, CURLOPT_BUFFERSIZE, receiveBuffer);
    if (rc == CURLE_OK) rc = curl_easy_perform(transfer.easy);

    result.gotResponse = exchange.haveFinal;
    result.status = exchange.status;
    result.finalURL = exchange.finalURL;
    result.error = getError(transfer, rc);
    result.tooLong = exchange.tooLong;
    return result;
  }

  PostResult post(const std::string& url, const Headers& headers, const std::string& body,
                  std::chrono::milliseconds limit) override {
    PostResult result;
    // The kept handle, unless another thread's call holds it: then this call
    // makes a connection of its own rather than wait.
    std::unique_lock<std::mutex> hold(keptBusy_, std::try_to_lock);
    if (hold.owns_lock() && !kept_.easy) kept_.easy.reset(curl_easy_init());
    std::optional<Handle> own;
    Transfer transfer(hold.owns_lock() ? kept_ : own.emplace());
    List list;
    if (!transfer.easy) {
      result.error = Error("curl_easy_init failed");
      return result;
    }
    if (!exactHeaders(headers, list)) {
      result.error = Error("out of memory");
      return result;
    }
    bool tooLong = false;
    transfer.exchange.onBody = [&](const char* data, std::size_t size) {
      if (result.body.size() + size > maxAnswerBytes) {
        tooLong = true;
        return false;
      }
      result.body.append(data, size);
      return true;
    };
    CURLcode rc = configure(transfer, url, limit);
    if (rc == CURLE_OK) rc = postOptions(transfer.easy, url, body, list.get());
    if (rc == CURLE_OK) rc = curl_easy_perform(transfer.easy);

    // A response whose head arrived counts, even when its body broke off:
    // the status is on the response line.
    if (transfer.exchange.haveFinal) {
      result.status = transfer.exchange.status;
      if (tooLong) result.body.clear();
    } else {
      result.body.clear();
      result.error = rc != CURLE_OK ? curlError(rc, transfer.errorText) : Error("no response");
    }
    return result;
  }

 private:
  std::mutex keptBusy_;
  Handle kept_;
};

}  // namespace

std::unique_ptr<Http> makeHttp() {
  // Once, before any request; a failure shows in every request's error.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  return std::make_unique<CurlHttp>();
}

}  // namespace zq
