// The Windows HTTPS client: WinHTTP with the system's certificate store and
// proxy settings. Asynchronous underneath, so that one deadline can cover the
// whole exchange (WinHTTP's own timeouts only bound each step).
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

#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "text_windows.h"

namespace zq {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Used twice: as WinHTTP's own limit and for the count that run() checks itself.
constexpr DWORD maxRedirects = 10;
// Both the size of the shared buffer and the most one read may ask for; the two must stay equal or
// a read could pass the buffer's end.
constexpr DWORD readSize = 256 * 1024;

// Turns a Windows or WinHTTP code into readable text with the number behind it. The message tables
// come first and the switch fills in when they have nothing, so a timeout without a table text
// becomes "the operation timed out (12002)".
std::string errorText(DWORD code) {
  // Windows allocates the text, hence the LocalFree below. Inserts are ignored because no
  // arguments are passed for placeholders in the message.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // WinHTTP's own codes keep their texts in winhttp.dll.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
    module = GetModuleHandleW(L"winhttp.dll");
  flags |= module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break, which would otherwise stand between the
  // text and the code.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  if (message.empty()) {
    // Wine's winhttp.dll carries no message texts.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: message = L"the operation timed out"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        message = L"the server name could not be resolved";
        break;
      case ERROR_WINHTTP_CANNOT_CONNECT:
        message = L"a connection with the server could not be established";
        break;
      case ERROR_WINHTTP_CONNECTION_ERROR:
        message = L"the connection with the server was reset or terminated";
        break;
      case ERROR_WINHTTP_REDIRECT_FAILED: message = L"the redirect failed"; break;
      case ERROR_WINHTTP_SECURE_FAILURE: message = L"the server certificate is not valid"; break;
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        message = L"a secure connection could not be made";
        break;
      case ERROR_WINHTTP_SECURE_INVALID_CA:
        message = L"the server certificate is not trusted";
        break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        message = L"the server response could not be parsed";
        break;
      default: message = L"WinHTTP error"; break;
    }
  }
  return utf8(message) + " (" + std::to_string(code) + ")";
}

// Closing a request handle also leads to the HANDLE_CLOSING callback, where the reference held for
// WinHTTP is dropped.
struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct StoreClose {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// --- the test builds' extra CA ---------------------------------------------

std::string readCAFile() {
  std::ifstream file(fsPath(caBundle), std::ios::binary);
  // Under Wine a Unix path is reached through the Z: drive.
  if (!file && !caBundle.empty() && caBundle.front() == '/') {
    // A path such as /certs/ca.pem is tried again as Z:/certs/ca.pem.
    file.open(fsPath("Z:" + std::string(caBundle)), std::ios::binary);
  }
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Reads and decodes the certificate once, whichever thread asks first, and remembers a failure as
// null too. The static keeps ownership, so callers must not free the pointer.
const CERT_CONTEXT* extraCA() {
  static Cert ca;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string pem = readCAFile();
    DWORD size = 0;
    // The first call has no output buffer and only asks for the decoded size; the second one fills
    // the buffer.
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

// The server's certificate is good when its chain ends in a root the system
// trusts or in the extra CA, and it names the host.
bool trustedServer(HINTERNET request, const std::wstring& host) {
  const CERT_CONTEXT* ca = extraCA();
  if (!ca) return false;
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof(raw);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw)
    return false;
  // The query hands over a context that the caller must free, so it gets an owner before the next
  // return.
  Cert cert(raw);

  // This store only offers candidates for building the chain and makes none of them a system root.
  // A chain ending in the extra CA therefore still reports an untrusted root, which is handled
  // below.
  Store extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!extra || !CertAddCertificateContextToStore(extra.get(), ca, CERT_STORE_ADD_ALWAYS, nullptr))
    return false;
  // The intermediates the server sent.
  for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(cert->hCertStore, c));) {
    // The enumeration frees the context passed back to it, so the loop frees nothing itself. A
    // certificate already in the store is not added twice.
    CertAddCertificateContextToStore(extra.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  // The chain must be valid for server authentication; a certificate issued only for another
  // purpose gets an error status.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* rawChain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, extra.get(), &para, 0, nullptr,
                               &rawChain))
    return false;
  Chain chain(rawChain);
  // The code below indexes the first chain and its last element, so both must exist.
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return false;

  DWORD errors = chain->TrustStatus.dwErrorStatus;
  DWORD ignore = 0;
  if (errors != CERT_TRUST_NO_ERROR) {
    // Only an untrusted root is forgiven, and only when that root is the extra CA.
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // Elements run from the server's certificate up to the root: with three of them the root is at
    // index 2.
    const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    bool endsInCA = CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca->pCertInfo);
    // The status is a set of bits and is compared whole. An untrusted root together with an
    // expired certificate sets two bits and is refused, even under the extra CA.
    if (errors != CERT_TRUST_IS_UNTRUSTED_ROOT || !endsInCA) return false;
    ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  }
  // The policy structure takes a pointer to writable text, so the constant host name is copied
  // first.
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
  // The policy looks at the chain's error bits first; the one forgiven above
  // must not stop it before the name is checked.
  CERT_CHAIN_CONTEXT copy = *chain;
  // The copy is shallow: its pointers still belong to chain, which must outlive the policy call.
  // Only the status word differs.
  copy.TrustStatus.dwErrorStatus = CERT_TRUST_NO_ERROR;
  // The call's own success only says that the check could be made; the verdict is in dwError.
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &copy, &policy, &status) &&
         status.dwError == 0;
}

// --- one exchange ---------------------------------------------------------

std::wstring hostOf(const std::wstring& url) {
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  // A length of -1 with no buffer asks for a pointer into url instead of a copy, so the host is
  // copied out before returning.
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc) || !uc.lpszHostName) return {};
  return std::wstring(uc.lpszHostName, uc.dwHostNameLength);
}

// The scheme is compared without regard to case, as URLs allow.
bool isHTTPS(const std::wstring& url) { return _wcsnicmp(url.c_str(), L"https://", 8) == 0; }

// A Location header may be relative; WinHTTP reports it as sent.
std::wstring resolve(const std::wstring& base, const std::wstring& location) {
  if (location.find(L"://") != std::wstring::npos) return location;
  std::size_t schemeEnd = base.find(L"://");
  if (schemeEnd == std::wstring::npos) return location;
  // schemeEnd + 1 keeps the colon, so a location that starts with two slashes takes over just the
  // scheme of the base.
  if (location.rfind(L"//", 0) == 0) return base.substr(0, schemeEnd + 1) + location;
  // The search starts behind the three characters of "://"; otherwise their slashes would be taken
  // for the start of the path.
  std::size_t pathStart = base.find(L'/', schemeEnd + 3);
  std::wstring origin = pathStart == std::wstring::npos ? base : base.substr(0, pathStart);
  if (!location.empty() && location.front() == L'/') return origin + location;
  std::wstring path = pathStart == std::wstring::npos ? L"/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of(L"?#"));
  // The location replaces what follows the last slash: base path /a/b?x=1 is first cut to /a/b,
  // and location c then gives /a/c.
  return origin + path.substr(0, path.rfind(L'/') + 1) + location;
}

// What the caller's thread and WinHTTP's callbacks share. WinHTTP holds a
// reference until the request handle is gone, so a late callback never
// touches freed memory (the read buffer and the POST body live here too).
struct Shared {
  // Guards the completion fields and the redirect and certificate results. The buffer is not under
  // it: WinHTTP fills it between a read call and its completion, and the caller looks at it only
  // after await().
  std::mutex lock;
  std::condition_variable changed;
  // One flag serves each asynchronous step in turn; arm() clears it and finish() sets it.
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;

  // Starts as the requested address and moves along with each redirect, so the next relative
  // location resolves against the right base.
  std::wstring currentURL;
  int redirects = 0;
  bool startedHTTPS = false;
  std::wstring plainHop;  // the first plain-http address after an https start
  bool checkCerts = false;
  bool certRejected = false;

  std::vector<char> buffer;
  // A copy of the caller's body, because WinHTTP may still be reading it after a timeout has
  // returned control to the caller.
  std::string body;
};

// Ends the current step. The result and the flag change under one lock, so a woken await() cannot
// see the flag without its result.
void finish(Shared& s, DWORD error, DWORD bytes) {
  std::lock_guard<std::mutex> hold(s.lock);
  s.done = true;
  s.error = error;
  s.bytes = bytes;
  s.changed.notify_all();
}

// Runs on WinHTTP's threads. The context points to a heap-allocated shared_ptr, which is the
// reference that keeps Shared alive for as long as callbacks can come.
void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                       DWORD length) {
  // A handle closed before open() has stored its context still reports, but has nothing to work
  // on.
  if (!context) return;
  auto* holder = reinterpret_cast<std::shared_ptr<Shared>*>(context);
  Shared& s = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_REDIRECT: {
      const wchar_t* location = static_cast<const wchar_t*>(info);
      std::lock_guard<std::mutex> hold(s.lock);
      s.currentURL =
          resolve(s.currentURL, location ? std::wstring(location, wcsnlen(location, length)) : L"");
      ++s.redirects;
      // Only the first plain hop is kept. After https, http and https again, the middle address
      // remains and the caller still learns of it.
      if (s.startedHTTPS && s.plainHop.empty() && !isHTTPS(s.currentURL)) s.plainHop = s.currentURL;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      // Each hop's server, once its connection stands.
      std::wstring url;
      {
        std::lock_guard<std::mutex> hold(s.lock);
        // This break leaves the whole switch, not just the inner block, so url is set whenever the
        // check below is reached.
        if (!s.checkCerts) break;
        url = s.currentURL;
      }
      // The lock is released before this check, because building a chain can take long and the
      // caller's thread needs the lock for its timeout.
      if (isHTTPS(url) && !trustedServer(handle, hostOf(url))) {
        std::lock_guard<std::mutex> hold(s.lock);
        s.certRejected = true;
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: finish(s, 0, 0); break;
    // For this status length is the number of bytes read, and zero means the end of the body.
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: finish(s, 0, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      // An error of 0 would look like success to await(), so a missing code is replaced by a
      // general one.
      finish(s, result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    // This is the last callback for the handle, so the reference can go here. Freeing it sooner
    // would leave later callbacks with a dangling context.
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: delete holder; break;
    default: break;
  }
}

// Describes one request for Exchange. The url and body are borrowed pointers and must stay valid
// until run() returns.
struct RequestPlan {
  const wchar_t* verb;
  const std::string* url;
  std::wstring headers;
  const std::string* body;  // null: none
  bool followToHTTP;
  // Returning false from either handler ends the transfer with an error.
  std::function<bool(int, const std::string&)> onHead;
  std::function<bool(const char*, std::size_t)> onData;
};

// gotResponse and error can both be set: the head arrived, but the body broke off or a handler
// stopped it.
struct Outcome {
  bool gotResponse = false;
  int status = 0;
  std::string finalURL;
  Error error;
};

// Carries out one request and blocks the caller's thread until it ends. An object serves for a
// single run(), because its time starts counting at construction.
class Exchange {
 public:
  Exchange(const RequestPlan& plan, std::chrono::milliseconds limit)
      : plan_(plan), deadline_(SteadyClock::now() + limit), limit_(limit) {}

  // Each asynchronous step follows the same pattern: arm(), the WinHTTP call, await(). On an early
  // return the handles close with the object, which abandons the transfer.
  Outcome run() {
    Outcome out;
    if (DWORD err = open()) {
      out.error = Error(errorText(err));
      return out;
    }
    // Sending, then the response head after every redirect.
    arm();
    // Taken from the shared copy, not from the plan, since sending goes on after the call has
    // returned.
    DWORD bodySize = plan_.body ? static_cast<DWORD>(shared_->body.size()) : 0;
    void* bodyData = bodySize ? shared_->body.data() : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(
            request_.get(),
            plan_.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : plan_.headers.c_str(),
            plan_.headers.empty() ? 0 : static_cast<DWORD>(-1L), bodyData, bodySize, bodySize, 0)) {
      out.error = Error(errorText(GetLastError()));
      return out;
    }
    if (Error e = await()) {
      out.error = e;
      return out;
    }
    // Must come before the call: the completion can arrive before the call returns, and clearing
    // it afterwards would leave await() waiting until the deadline.
    arm();
    if (!WinHttpReceiveResponse(request_.get(), nullptr)) {
      out.error = Error(errorText(GetLastError()));
      return out;
    }
    if (Error e = await()) {
      out.error = e;
      return out;
    }

    std::wstring finalURL, lastURL;
    {
      std::lock_guard<std::mutex> hold(shared_->lock);
      // Ten redirects pass and an eleventh is an error.
      if (shared_->redirects > static_cast<int>(maxRedirects)) {
        out.error = Error(errorText(ERROR_WINHTTP_REDIRECT_FAILED));
        return out;
      }
      if (shared_->certRejected) {
        out.error = Error(errorText(ERROR_WINHTTP_SECURE_INVALID_CA));
        return out;
      }
      // A caller that wants https all the way sees the hop that was not.
      lastURL = shared_->currentURL;
      finalURL = shared_->plainHop.empty() ? lastURL : shared_->plainHop;
    }
    // The certificate belongs to the server that answered last, so this uses lastURL even when
    // finalURL names an earlier plain hop. It comes before the handlers see a status or any data.
    if (checkCerts_ && isHTTPS(lastURL) && !trustedServer(request_.get(), hostOf(lastURL))) {
      out.error = Error(errorText(ERROR_WINHTTP_SECURE_INVALID_CA));
      return out;
    }

    DWORD code = 0;
    DWORD size = sizeof(code);
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      out.error = Error(errorText(GetLastError()));
      return out;
    }
    // Set before onHead is asked, so a refusal by the receiver still counts as a response and
    // keeps its status and address.
    out.gotResponse = true;
    out.status = static_cast<int>(code);
    out.finalURL = utf8(finalURL);
    if (plan_.onHead && !plan_.onHead(out.status, out.finalURL)) {
      out.error = Error("transfer stopped by the receiver");
      return out;
    }

    // Wine ends a body quietly when the connection drops; the announced
    // length tells.
    std::uint64_t expected = 0;
    bool haveLength = contentLength(expected);
    std::uint64_t received = 0;
    for (;;) {
      arm();
      if (!WinHttpReadData(request_.get(), shared_->buffer.data(), readSize, nullptr)) {
        out.error = Error(errorText(GetLastError()));
        return out;
      }
      DWORD bytes = 0;
      if (Error e = await(&bytes)) {
        out.error = e;
        return out;
      }
      if (bytes == 0) break;
      received += bytes;
      // The buffer is used again by the next read, so the receiver must have finished with these
      // bytes when it returns.
      if (plan_.onData && !plan_.onData(shared_->buffer.data(), bytes)) {
        out.error = Error("transfer stopped by the receiver");
        return out;
      }
    }
    // With 1000 bytes announced and 600 received, the quiet end is reported as a broken
    // connection.
    if (haveLength && received != expected)
      out.error = Error(errorText(ERROR_WINHTTP_CONNECTION_ERROR));
    // Only a length that was met shows the end: Wine's WinHTTP ends a body cut
    // before its last chunk as quietly as one cut before a close_notify.
    bool noBody = out.status == 204 || out.status == 304;
    // These two statuses have no body by the rules of HTTP, so a missing length says nothing
    // there.
    if (!haveLength && !noBody && !out.error) out.error = Error("the body ended without a length");
    return out;
  }

 private:
  // Reads the length as text, because WinHTTP's plain number query gives only 32 bits and a body
  // may be larger. Twenty digits, the most a 64-bit number needs, fit in the array.
  bool contentLength(std::uint64_t& length) {
    wchar_t text[32] = L"";
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX))
      return false;
    wchar_t* end = nullptr;
    length = std::wcstoull(text, &end, 10);
    // True only when at least one digit was read and nothing follows the number.
    return end != text && *end == L'\0';
  }

  // Builds the session, connection and request, and returns 0 or a Windows error code. Nothing is
  // sent yet; everything the callbacks use must be in place before run() starts sending.
  DWORD open() {
    std::wstring url = wide(*plan_.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    // The parts come back as pointers into url with their lengths, without a terminator of their
    // own, so each is copied with its length.
    uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &uc))
      return GetLastError() ? GetLastError() : ERROR_WINHTTP_INVALID_URL;
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath ? std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) : L"");
    // The query is split off from the path and has to be put back: /a?b=1 arrives as /a and ?b=1.
    if (uc.lpszExtraInfo) path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    // No user agent of its own: a GET carries none, a POST the one it is given.
    session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    // Older Windows versions do not know the automatic proxy type, so the session is tried again
    // with the default one.
    if (!session_) {
      session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    if (!session_) return GetLastError();
    // Each step's own bound; the deadline below covers them all together.
    int stepLimit = static_cast<int>(std::clamp<long long>(limit_.count(), 1, 0x7fffffff));
    // The limit is clamped to at least 1 because WinHTTP takes 0 as waiting without end, and at
    // most to what an int holds.
    WinHttpSetTimeouts(session_.get(), stepLimit, stepLimit, stepLimit, stepLimit);
    connect_.reset(WinHttpConnect(session_.get(), host.c_str(), uc.nPort, 0));
    if (!connect_) return GetLastError();
    request_.reset(
        WinHttpOpenRequest(connect_.get(), plan_.verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                           uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return GetLastError();

    // Filled completely before the callback is registered, so no callback sees a half-prepared
    // state.
    shared_ = std::make_shared<Shared>();
    shared_->currentURL = url;
    shared_->startedHTTPS = uc.nScheme == INTERNET_SCHEME_HTTPS;
    shared_->buffer.resize(readSize);
    if (plan_.body) shared_->body = *plan_.body;
    checkCerts_ = !caBundle.empty();
    shared_->checkCerts = checkCerts_;

    if (WinHttpSetStatusCallback(request_.get(), onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return GetLastError();
    // A second reference, on the heap, for WinHTTP. Once the context option is set it belongs to
    // the callback, and later failures here must not delete it.
    auto* holder = new std::shared_ptr<Shared>(shared_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                          sizeof(context))) {
      DWORD err = GetLastError();
      // The handle never received the context, so no callback will free this reference.
      delete holder;
      return err;
    }

    // WinHTTP refuses https to http by default; a download must see where it
    // ended to refuse it itself. The API keeps that default.
    DWORD policy = plan_.followToHTTP ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                      : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)))
      return GetLastError();
    DWORD most = maxRedirects;
    // The result is not checked, since run() also counts the redirects itself.
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most,
                     sizeof(most));
    if (checkCerts_) {
      // Test builds: WinHTTP keeps checking name, dates and signatures, and
      // every server is held to the extra CA or the system's roots above.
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

  // Waits for the step that arm() prepared. The condition also covers a completion that came
  // before the wait and wake-ups without cause. All steps share one deadline, so time spent on
  // sending is gone for reading.
  Error await(DWORD* bytes = nullptr) {
    std::unique_lock<std::mutex> hold(shared_->lock);
    if (!shared_->changed.wait_until(hold, deadline_, [&] { return shared_->done; })) {
      return Error(errorText(ERROR_WINHTTP_TIMEOUT));
    }
    if (shared_->error) return Error(errorText(shared_->error));
    if (bytes) *bytes = shared_->bytes;
    return {};
  }

  // Held by reference: the plan must outlive this object.
  const RequestPlan& plan_;
  SteadyClock::time_point deadline_;
  std::chrono::milliseconds limit_;
  bool checkCerts_ = false;
  // Shared with the callbacks, so it may live on after this object when a closing request reports
  // late.
  std::shared_ptr<Shared> shared_;
  // Closed in reverse: the request first.
  Handle session_, connect_, request_;
};

class WinHTTP final : public Http {
 public:
  GetResult get(const std::string& url, std::chrono::milliseconds limit,
                const GetHandler& handler) override {
    // Redirects to plain http are followed here, so that the handler and the caller can see that
    // address in finalURL and refuse it.
    RequestPlan plan{L"GET", &url, {}, nullptr, true, handler.onHead, handler.onData};
    Outcome out = Exchange(plan, limit).run();
    GetResult result;
    result.gotResponse = out.gotResponse;
    result.status = out.status;
    result.finalURL = out.finalURL;
    result.error = out.error;
    return result;
  }

  PostResult post(const std::string& url, const Headers& headers, const std::string& body,
                  std::chrono::milliseconds limit) override {
    std::wstring lines;
    // Each header becomes a line "name: value" ending in CR and LF, the form WinHTTP expects.
    for (const auto& [name, value] : headers) lines += wide(name) + L": " + wide(value) + L"\r\n";
    PostResult result;
    bool tooLong = false;
    RequestPlan plan{
        L"POST", &url, lines, &body, false, nullptr, [&](const char* data, std::size_t size) {
          // Checked before appending, so the body never grows past the limit; an answer of exactly
          // that size is accepted.
          if (result.body.size() + size > maxAnswerBytes) {
            tooLong = true;
            return false;
          }
          result.body.append(data, size);
          return true;
        }};
    Outcome out = Exchange(plan, limit).run();
    // A response whose head arrived counts, even when its body broke off.
    if (out.gotResponse) {
      result.status = out.status;
      // A cut answer is dropped whole while its status stays, so the caller does not read half a
      // text as the full one.
      if (tooLong) result.body.clear();
    } else {
      result.body.clear();
      result.error = out.error;
    }
    return result;
  }
};

}  // namespace

// The client has no fields of its own; each call makes its own session and state.
std::unique_ptr<Http> makeHttp() { return std::make_unique<WinHTTP>(); }

}  // namespace zq
