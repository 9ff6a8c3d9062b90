// The Windows HTTPS client: WinHTTP with the system's certificate store and
// proxy settings. Asynchronous underneath, so that one deadline can cover the
// whole exchange (WinHTTP's own timeouts only bound each step). The API calls
// share one session, whose connections WinHTTP keeps from one request to the
// next (a status poll every 5 s would otherwise pay a TLS handshake each
// time); the download has a session of its own.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "format.h"
#include "handles_windows.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "text_windows.h"

namespace zq {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr DWORD maxRedirects = 10;
constexpr DWORD readSize = 256 * 1024;

// Wine's winhttp.dll carries no message texts.
struct FallbackText {
  DWORD code;
  const char* text;
};
constexpr FallbackText fallbackTexts[] = {
    {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name could not be resolved"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "a connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "the connection with the server was reset or terminated"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "the redirect failed"},
    {ERROR_WINHTTP_SECURE_FAILURE, "the server certificate is not valid"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "a secure connection could not be made"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "the server certificate is not trusted"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server response could not be parsed"},
};

std::string fallbackText(DWORD code) {
  for (const FallbackText& known : fallbackTexts) {
    if (known.code == code) return known.text;
  }
  return "WinHTTP error";
}

std::string errorText(DWORD code) {
  HMODULE module = nullptr;
  // WinHTTP's own codes keep their texts in winhttp.dll.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
  }
  std::wstring message = messageText(code, module);
  std::string text = message.empty() ? fallbackText(code) : utf8(message);
  return text + " (" + std::to_string(code) + ")";
}

constexpr const char* stoppedText = "transfer stopped by the receiver";

// --- the test builds' extra CA ---------------------------------------------

std::string readCAFile() {
  std::ifstream file(fsPath(caBundle), std::ios::binary);
  // Under Wine a Unix path is reached through the Z: drive.
  if (!file && !caBundle.empty() && caBundle.front() == '/') {
    file.open(fsPath("Z:" + std::string(caBundle)), std::ios::binary);
  }
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const CERT_CONTEXT* extraCA() {
  static Certificate ca;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string pem = readCAFile();
    DWORD size = 0;
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr))
      return;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
      return;
    ca.reset(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size));
  });
  return ca.get();
}

Certificate serverCertificate(HINTERNET request) {
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof(raw);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size)) return nullptr;
  return Certificate(raw);
}

// The server's chain, built with the extra CA and the intermediates the
// server sent at hand; the store stays open as long as the chain.
struct ServerChain {
  CertificateStore extra;
  CertificateChain chain;
};

ServerChain buildChain(const CERT_CONTEXT* cert, const CERT_CONTEXT* ca) {
  ServerChain built;
  built.extra.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  HCERTSTORE extra = built.extra.get();
  if (!extra || !CertAddCertificateContextToStore(extra, ca, CERT_STORE_ADD_ALWAYS, nullptr)) {
    return {};
  }
  for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(cert->hCertStore, c));) {
    CertAddCertificateContextToStore(extra, c, CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain)) return {};
  built.chain.reset(chain);
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return {};
  return built;
}

// Only an untrusted root is forgiven, and only when that root is the extra
// CA; ignore then holds the flag that tells the name check so.
bool errorsForgiven(const CERT_CHAIN_CONTEXT* chain, const CERT_CONTEXT* ca, DWORD& ignore) {
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  ignore = 0;
  if (errors == CERT_TRUST_NO_ERROR) return true;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  bool endsInCA = CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca->pCertInfo);
  if (errors != CERT_TRUST_IS_UNTRUSTED_ROOT || !endsInCA) return false;
  ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  return true;
}

bool namesHost(const CERT_CHAIN_CONTEXT* chain, const std::wstring& host, DWORD ignore) {
  std::wstring name = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ignore;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // The policy looks at the chain's error bits first; a forgiven one must
  // not stop it before the name is checked.
  CERT_CHAIN_CONTEXT copy = *chain;
  copy.TrustStatus.dwErrorStatus = CERT_TRUST_NO_ERROR;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &copy, &policy, &status) &&
         status.dwError == 0;
}

// The server's certificate is good when its chain ends in a root the system
// trusts or in the extra CA, and it names the host.
bool trustedServer(HINTERNET request, const std::wstring& host) {
  const CERT_CONTEXT* ca = extraCA();
  if (!ca) return false;
  Certificate cert = serverCertificate(request);
  if (!cert) return false;
  ServerChain built = buildChain(cert.get(), ca);
  DWORD ignore = 0;
  return built.chain && errorsForgiven(built.chain.get(), ca, ignore) &&
         namesHost(built.chain.get(), host, ignore);
}

// --- one exchange ---------------------------------------------------------

std::wstring hostOf(const std::wstring& url) {
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc) || !uc.lpszHostName) return {};
  return std::wstring(uc.lpszHostName, uc.dwHostNameLength);
}

// A Location header may be relative; WinHTTP reports it as sent.
std::wstring resolve(const std::wstring& base, const std::wstring& location) {
  if (location.find(L"://") != std::wstring::npos) return location;
  std::size_t schemeEnd = base.find(L"://");
  if (schemeEnd == std::wstring::npos) return location;
  if (location.rfind(L"//", 0) == 0) return base.substr(0, schemeEnd + 1) + location;
  std::size_t pathStart = base.find(L'/', schemeEnd + 3);
  std::wstring origin = pathStart == std::wstring::npos ? base : base.substr(0, pathStart);
  if (!location.empty() && location.front() == L'/') return origin + location;
  std::wstring path = pathStart == std::wstring::npos ? L"/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of(L"?#"));
  return origin + path.substr(0, path.rfind(L'/') + 1) + location;
}

// What the caller's thread and WinHTTP's callbacks share. WinHTTP holds a
// reference until the request handle is gone, so a late callback never
// touches freed memory (the read buffer and the POST body live here too).
struct Shared {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;

  std::wstring currentURL;
  int redirects = 0;
  bool startedHTTPS = false;
  std::wstring plainHop;  // the first plain-http address after an https start
  bool checkCerts = false;
  bool certRejected = false;

  std::vector<char> buffer;
  std::string body;
};

void finish(Shared& s, DWORD error, DWORD bytes) {
  std::lock_guard<std::mutex> hold(s.lock);
  s.done = true;
  s.error = error;
  s.bytes = bytes;
  s.changed.notify_all();
}

void followRedirect(Shared& s, const wchar_t* location, DWORD length) {
  std::lock_guard<std::mutex> hold(s.lock);
  s.currentURL =
      resolve(s.currentURL, location ? std::wstring(location, wcsnlen(location, length)) : L"");
  ++s.redirects;
  if (s.startedHTTPS && s.plainHop.empty() && !isHTTPS(utf8(s.currentURL))) {
    s.plainHop = s.currentURL;
  }
}

// Each hop's server, once its connection stands.
void checkServer(Shared& s, HINTERNET request) {
  std::wstring url;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.checkCerts) return;
    url = s.currentURL;
  }
  if (isHTTPS(utf8(url)) && !trustedServer(request, hostOf(url))) {
    std::lock_guard<std::mutex> hold(s.lock);
    s.certRejected = true;
  }
}

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                       DWORD length) {
  if (!context) return;
  auto* holder = reinterpret_cast<std::shared_ptr<Shared>*>(context);
  Shared& s = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      followRedirect(s, static_cast<const wchar_t*>(info), length);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: checkServer(s, handle); break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: finish(s, 0, 0); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: finish(s, 0, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      finish(s, result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: delete holder; break;
    default: break;
  }
}

struct RequestPlan {
  HINTERNET session;  // null: the exchange opens one of its own
  const wchar_t* verb;
  const std::string* url;
  std::wstring headers;
  const std::string* body;  // null: none
  bool followToHTTP;
  std::function<bool(int, const std::string&)> onHead;
  std::function<bool(const char*, std::size_t)> onData;
  std::uintmax_t maxBody = 0;  // 0: any length
};

struct Outcome {
  bool gotResponse = false;
  int status = 0;
  std::string finalURL;
  Error error;
  bool tooLong = false;
};

constexpr const char* tooLongText = "the body is longer than allowed";

// The parts of an address that WinHTTP's calls take one by one.
struct Target {
  std::wstring url;
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 0;
  bool secure = false;
};

// A session with the system's proxy settings (those of the machine when
// the user's cannot be read); null when WinHTTP gives none.
InternetHandle openSession() {
  // No user agent of its own: a GET carries none, a POST the one it is given.
  InternetHandle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                     WINHTTP_FLAG_ASYNC));
  if (!session) {
    session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  return session;
}

// 0, or why the address cannot be asked for.
DWORD crackTarget(const std::string& address, Target& target) {
  target.url = wide(address);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (target.url.empty() || !WinHttpCrackUrl(target.url.c_str(), 0, 0, &uc))
    return GetLastError() ? GetLastError() : ERROR_WINHTTP_INVALID_URL;
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  target.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  if (uc.lpszUrlPath) target.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (uc.lpszExtraInfo) target.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  target.port = uc.nPort;
  target.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  return 0;
}

class Exchange {
 public:
  Exchange(const RequestPlan& plan, std::chrono::milliseconds limit)
      : plan_(plan), deadline_(SteadyClock::now() + limit), limit_(limit) {}

  Outcome run() {
    Outcome out;
    out.error = exchange(out);
    return out;
  }

 private:
  Error exchange(Outcome& out) {
    if (DWORD err = open()) return Error(errorText(err));
    if (Error e = sendRequest()) return e;
    std::wstring finalURL;
    if (Error e = checkHops(finalURL)) return e;
    if (Error e = readHead(out, finalURL)) return e;
    return readBody(out);
  }

  // Sending, then the response head after every redirect.
  Error sendRequest() {
    arm();
    DWORD bodySize = plan_.body ? static_cast<DWORD>(shared_->body.size()) : 0;
    void* bodyData = bodySize ? shared_->body.data() : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(
            request_.get(),
            plan_.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : plan_.headers.c_str(),
            plan_.headers.empty() ? 0 : static_cast<DWORD>(-1L), bodyData, bodySize, bodySize, 0)) {
      return Error(errorText(GetLastError()));
    }
    if (Error e = await()) return e;
    arm();
    if (!WinHttpReceiveResponse(request_.get(), nullptr)) return Error(errorText(GetLastError()));
    return await();
  }

  // The redirects taken and every hop's server; finalURL is where the
  // exchange ended, or the hop that left https.
  Error checkHops(std::wstring& finalURL) {
    std::wstring lastURL;
    {
      std::lock_guard<std::mutex> hold(shared_->lock);
      if (shared_->redirects > static_cast<int>(maxRedirects)) {
        return Error(errorText(ERROR_WINHTTP_REDIRECT_FAILED));
      }
      if (shared_->certRejected) return Error(errorText(ERROR_WINHTTP_SECURE_INVALID_CA));
      // A caller that wants https all the way sees the hop that was not.
      lastURL = shared_->currentURL;
      finalURL = shared_->plainHop.empty() ? lastURL : shared_->plainHop;
    }
    if (checkCerts_ && isHTTPS(utf8(lastURL)) && !trustedServer(request_.get(), hostOf(lastURL))) {
      return Error(errorText(ERROR_WINHTTP_SECURE_INVALID_CA));
    }
    return {};
  }

  Error readHead(Outcome& out, const std::wstring& finalURL) {
    DWORD code = 0;
    DWORD size = sizeof(code);
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Error(errorText(GetLastError()));
    }
    out.gotResponse = true;
    out.status = static_cast<int>(code);
    out.finalURL = utf8(finalURL);
    // A body announced longer than allowed is not read at all.
    std::uint64_t announced = 0;
    if (plan_.maxBody != 0 && contentLength(announced) && announced > plan_.maxBody) {
      out.tooLong = true;
      return Error(tooLongText);
    }
    if (plan_.onHead && !plan_.onHead(out.status, out.finalURL)) return Error(stoppedText);
    return {};
  }

  Error readBody(Outcome& out) {
    const int status = out.status;
    // Wine ends a body quietly when the connection drops; the announced
    // length tells.
    std::uint64_t expected = 0;
    bool haveLength = contentLength(expected);
    std::uint64_t received = 0;
    for (;;) {
      DWORD bytes = 0;
      if (Error e = readPiece(bytes)) return e;
      if (bytes == 0) break;
      received += bytes;
      // Chunks, or a server sending past its own length: stopped as it grows.
      if (plan_.maxBody != 0 && received > plan_.maxBody) {
        out.tooLong = true;
        return Error(tooLongText);
      }
      if (plan_.onData && !plan_.onData(shared_->buffer.data(), bytes)) return Error(stoppedText);
    }
    if (haveLength && received != expected) return Error(errorText(ERROR_WINHTTP_CONNECTION_ERROR));
    // Only a length that was met shows the end: Wine's WinHTTP ends a body cut
    // before its last chunk as quietly as one cut before a close_notify.
    bool noBody = status == 204 || status == 304;
    if (!haveLength && !noBody) return Error("the body ended without a length");
    return {};
  }

  Error readPiece(DWORD& bytes) {
    arm();
    if (!WinHttpReadData(request_.get(), shared_->buffer.data(), readSize, nullptr)) {
      return Error(errorText(GetLastError()));
    }
    return await(&bytes);
  }

  bool contentLength(std::uint64_t& length) {
    wchar_t text[32] = L"";
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX))
      return false;
    wchar_t* end = nullptr;
    length = std::wcstoull(text, &end, 10);
    return end != text && *end == L'\0';
  }

  DWORD open() {
    Target target;
    if (DWORD err = crackTarget(*plan_.url, target)) return err;
    if (DWORD err = openHandles(target)) return err;
    shareState(target);
    if (DWORD err = watchRequest()) return err;
    return setRequestOptions();
  }

  DWORD openHandles(const Target& target) {
    HINTERNET session = plan_.session;
    if (!session) {
      session_ = openSession();
      if (!session_) return GetLastError();
      session = session_.get();
    }
    connect_.reset(WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connect_) return GetLastError();
    request_.reset(WinHttpOpenRequest(connect_.get(), plan_.verb, target.path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return GetLastError();
    // Each step's own bound; the deadline covers them all together.
    int stepLimit = static_cast<int>(std::clamp<long long>(limit_.count(), 1, 0x7fffffff));
    WinHttpSetTimeouts(request_.get(), stepLimit, stepLimit, stepLimit, stepLimit);
    return 0;
  }

  void shareState(const Target& target) {
    shared_ = std::make_shared<Shared>();
    shared_->currentURL = target.url;
    shared_->startedHTTPS = target.secure;
    shared_->buffer.resize(readSize);
    if (plan_.body) shared_->body = *plan_.body;
    checkCerts_ = !caBundle.empty();
    shared_->checkCerts = checkCerts_;
  }

  // The callback and its share of the state, which it releases when the
  // request handle closes.
  DWORD watchRequest() {
    if (WinHttpSetStatusCallback(request_.get(), onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return GetLastError();
    auto* holder = new std::shared_ptr<Shared>(shared_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                          sizeof(context))) {
      DWORD err = GetLastError();
      delete holder;
      return err;
    }
    return 0;
  }

  DWORD setRequestOptions() {
    // WinHTTP refuses https to http by default; a download must see where it
    // ended to refuse it itself. The API keeps that default.
    DWORD policy = plan_.followToHTTP ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                      : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)))
      return GetLastError();
    DWORD most = maxRedirects;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most,
                     sizeof(most));
    if (checkCerts_) {
      // Test builds: WinHTTP keeps checking name, dates and signatures, and
      // every server is held to the extra CA or the system's roots.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)))
        return GetLastError();
    }
    return 0;
  }

  void arm() {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->done = false;
    shared_->error = 0;
    shared_->bytes = 0;
  }

  Error await(DWORD* bytes = nullptr) {
    std::unique_lock<std::mutex> hold(shared_->lock);
    if (!shared_->changed.wait_until(hold, deadline_, [&] { return shared_->done; })) {
      return Error(errorText(ERROR_WINHTTP_TIMEOUT));
    }
    if (shared_->error) return Error(errorText(shared_->error));
    if (bytes) *bytes = shared_->bytes;
    return {};
  }

  const RequestPlan& plan_;
  SteadyClock::time_point deadline_;
  std::chrono::milliseconds limit_;
  bool checkCerts_ = false;
  std::shared_ptr<Shared> shared_;
  // Closed in reverse: the request first. session_ only when the plan
  // brought none.
  InternetHandle session_, connect_, request_;
};

class WinHTTP final : public Http {
 public:
  GetResult get(const std::string& url, std::chrono::milliseconds limit,
                const GetHandler& handler) override {
    RequestPlan plan{nullptr, L"GET", &url, {}, nullptr, true, handler.onHead, handler.onData};
    plan.maxBody = handler.maxBody;
    Outcome out = Exchange(plan, limit).run();
    GetResult result;
    result.gotResponse = out.gotResponse;
    result.status = out.status;
    result.finalURL = out.finalURL;
    result.error = out.error;
    result.tooLong = out.tooLong;
    return result;
  }

  PostResult post(const std::string& url, const Headers& headers, const std::string& body,
                  std::chrono::milliseconds limit) override {
    std::wstring lines;
    for (const auto& [name, value] : headers) lines += wide(name) + L": " + wide(value) + L"\r\n";
    PostResult result;
    bool tooLong = false;
    auto keep = [&](const char* data, std::size_t size) {
      if (result.body.size() + size > maxAnswerBytes) {
        tooLong = true;
        return false;
      }
      result.body.append(data, size);
      return true;
    };
    RequestPlan plan{apiSession(), L"POST", &url, lines, &body, false, nullptr, keep};
    Outcome out = Exchange(plan, limit).run();
    // A response whose head arrived counts, even when its body broke off.
    if (out.gotResponse) {
      result.status = out.status;
      if (tooLong) result.body.clear();
    } else {
      result.body.clear();
      result.error = out.error;
    }
    return result;
  }

 private:
  // Null when WinHTTP gives none; each exchange then tries one of its own.
  HINTERNET apiSession() {
    std::lock_guard<std::mutex> hold(sessionLock_);
    if (!apiSession_) apiSession_ = openSession();
    return apiSession_.get();
  }

  std::mutex sessionLock_;
  InternetHandle apiSession_;
};

}  // namespace

std::unique_ptr<Http> makeHttp() { return std::make_unique<WinHTTP>(); }

}  // namespace zq
