/*
 * Turns one parsed request into one answer for the customer's side of the desk: the pairing API,
 * the downloads, the support page with its files, and the health check. Site::handle cuts off the
 * query, gives /desk paths to desk_ when there is one, then tries the exact paths and after those
 * the prefixes. Handlers check limits and input before they touch requests_ or downloads_, and
 * build their answer through jsonAnswer, page or fileAnswer, or by hand for static files. The
 * server may call handle from several threads at once, so request data stays in locals.
 */
#include "site.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "accounts.h"
#include "desk_routes.h"
#include "pages.h"
#include "support_api.h"
#include "web_files.h"

namespace zq::desk {

namespace api = zq::supportapi;
using json = nlohmann::json;

namespace {

constexpr std::string_view htmlType = "text/html; charset=utf-8";
// Followed by a pairing code. It is separate from api::downloadPrefix, which is followed by a
// platform name.
constexpr std::string_view downloadPrefix = "/d/";
constexpr std::string_view staticPrefix = "/support/static/";

// Pre-flight findings: plain members only, few and short.
constexpr std::size_t maxCheckItems = 24;
constexpr std::size_t maxCheckName = 40;
// A longer string makes its item drop out; it is not cut short.
constexpr std::size_t maxCheckValue = 200;
constexpr std::size_t maxCustomer = 200;  // bytes of UTF-8

}  // namespace

// The route is the fixed pattern for the access log, not the path that was asked for. dump throws
// on text that is not UTF-8, so strings put in the body must be valid.
HttpOut jsonAnswer(int status, const json& body, std::string route) {
  HttpOut out;
  out.status = status;
  out.contentType = api::jsonType;
  out.body = body.dump();
  out.route = std::move(route);
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

namespace {

// Every HTML answer here passes through this function, which gives it the page policy. no-store
// keeps IDs and request codes out of caches, and no-referrer keeps an address that holds a code or
// an ID from going along to the next page.
HttpOut page(int status, std::string html, std::string route) {
  HttpOut out;
  out.status = status;
  out.contentType = htmlType;
  out.body = std::move(html);
  out.route = std::move(route);
  out.headers.emplace_back("Content-Security-Policy", std::string(pagePolicy));
  out.headers.emplace_back("Cache-Control", "no-store");
  out.headers.emplace_back("Referrer-Policy", "no-referrer");
  return out;
}

// The limiters return the seconds to wait, with zero meaning go ahead, so callers get here with a
// positive number that goes straight into Retry-After. The flag picks the form the caller can
// read: JSON for the API, a page for a browser.
HttpOut tooMany(std::int64_t seconds, bool asJSON, std::string route) {
  HttpOut out = asJSON ? jsonAnswer(429, {{"code", "rate_limited"}}, route)
                       : page(429, messagePage("Even geduld", "U heeft het vaak achter elkaar geprobeerd. "
                                                              "Wacht een paar minuten en probeer het dan opnieuw."),
                              route);
  out.headers.emplace_back("Retry-After", std::to_string(seconds));
  return out;
}

int httpStatus(Verdict v) {
  switch (v) {
    case Verdict::Ok: return api::httpOK;
    case Verdict::Unknown: return api::httpNotFound;
    case Verdict::Gone: return api::httpGone;
    case Verdict::Closed: return api::httpClosed;
    case Verdict::BadID: return api::httpUnprocessable;
    // A failure leaves the switch and becomes a 500, as would a value outside the enumeration.
    case Verdict::Failed: break;
  }
  return 500;
}

HttpOut replyAnswer(const Reply& r, std::string route) {
  // Starts as an object because a default json value is null: a reply with neither state nor
  // reason must still be sent as {}.
  json body = json::object();
  if (!r.state.empty()) body["status"] = r.state;
  if (!r.reason.empty()) body["code"] = r.reason;
  return jsonAnswer(httpStatus(r.verdict), body, std::move(route));
}

}  // namespace

// Parameters such as a charset may follow the type after a semicolon or a blank, but a longer word
// that merely begins with the type is refused. The length is compared first, so the index after it
// stays in range.
bool isJSONType(std::string_view type) {
  return type.substr(0, api::jsonType.size()) == api::jsonType &&
         (type.size() == api::jsonType.size() || type[api::jsonType.size()] == ';' ||
          type[api::jsonType.size()] == ' ');
}

// The body as a JSON object, or a discarded value. The parser refuses
// malformed UTF-8 inside strings, so every text taken from it is UTF-8.
json parseObject(const std::string& body) {
  // The false turns exceptions off: a syntax error gives a discarded value, which is not an
  // object, so the next test catches both bad syntax and a top-level array, number or string.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return json(json::value_t::discarded);
  return j;
}

// The pointer leads into the object itself and holds only while that object lives unchanged. A
// missing member and one that is not a string both give null.
const std::string* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

namespace {

// Accepts 1 to 40 characters from a-z, 0-9 and the underscore; an upper-case letter or a hyphen
// refuses the whole name.
bool isCheckName(std::string_view name) {
  if (name.empty() || name.size() > maxCheckName) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A name or ticket number as typed: UTF-8, no control characters, trimmed.
std::string cleanCustomer(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Trailing blanks are already gone, so text that was all blanks is empty by now and the search
  // finds nothing; substr with that position would throw.
  std::size_t lead = text.find_first_not_of(' ');
  text = lead == std::string::npos ? std::string() : text.substr(lead);
  if (text.size() > maxCustomer || !validUTF8(text)) return {};
  // Unsigned, because where char is signed the bytes of an accented letter would be negative and
  // count as control characters. A refused text comes back empty, which the caller handles like a
  // name that was not filled in.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return {};
  }
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding, where a plus is a blank: "a%20b+c" gives "a b c". A percent sign without
// two hex digits after it stays as typed, so "50%" and "%zz" come through unchanged.
std::string decodeComponent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The match is on the end of the name and is case-sensitive; an unknown ending falls back to plain
// bytes.
std::string_view contentTypeOf(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

namespace {

// Looks at length and characters, not at structure: enough to keep stray text from becoming an
// address for the limits and the log, but no proof that the address parses.
bool plausibleAddress(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string clientAddress(const std::string& peer, std::string_view forwardedFor, const std::string& trustedProxy) {
  // The header counts only when the connection itself comes from the configured proxy. From anyone
  // else it is just text the client chose, and believing it would let a client pick the address
  // its limits are counted under.
  if (trustedProxy.empty() || peer != trustedProxy || forwardedFor.empty()) return peer;
  std::size_t comma = forwardedFor.rfind(',');
  // A proxy adds the address it saw at the end, so from "a, b" the answer is b; what stands before
  // the last comma may have come from the client. If the last entry does not look like an address,
  // the peer's own is used.
  std::string_view last = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
  return plausibleAddress(last) ? std::string(last) : peer;
}

// Splits on & and = before decoding, so an encoded & or = inside a value survives. The first match
// wins: "a=1&a=2" gives 1 for a. A missing key and an empty value both come back as an empty
// string.
std::string formValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (decodeComponent(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
    }
  }
  return {};
}

HttpOut Site::handle(const HttpIn& in) {
  const std::string_view path = std::string_view(in.target).substr(0, in.target.find('?'));
  // The slash in the prefix keeps a path such as /deskx out. Without a desk_ these paths fall
  // through to the ordinary 404.
  if (desk_ && (path == "/desk" || path.starts_with("/desk/"))) return desk_->handle(in, path);
  bool known = false;
  if (auto out = exactRoute(in, path, known)) return std::move(*out);
  if (auto out = prefixRoute(in, path, known)) return std::move(*out);
  // Reached when a path exists but no handler took the method; the flag is what separates this 405
  // from the 404 below.
  if (known) {
    HttpOut out = page(405, messagePage("Dat kan hier niet", "Deze pagina kan zo niet worden opgevraagd."),
                       "method");
    out.headers.emplace_back("Allow", path.starts_with("/api/") ? "POST" : "GET, HEAD");
    return out;
  }
  // API callers parse JSON, so their 404 carries a code instead of a page.
  if (path.starts_with("/api/")) return jsonAnswer(404, {{"code", "no_route"}}, "unknown");
  return page(404, messagePage("Pagina niet gevonden", "Deze pagina bestaat niet. Controleer het adres."),
              "unknown");
}

namespace {

bool isGet(const HttpIn& in) { return in.method == "GET" || in.method == "HEAD"; }

}  // namespace

// The pairing API, the support page and the health check. `known` tells a
// path that exists, asked with the wrong method.
std::optional<HttpOut> Site::exactRoute(const HttpIn& in, std::string_view path, bool& known) {
  struct Route {
    std::string_view path;
    bool isPost;
    HttpOut (Site::*handler)(const HttpIn&);
  };
  // A path may have a row for each method. POST /support matches the first /support row by path,
  // fails on its method with the flag already set, and is then served by the next row.
  static const Route exact[] = {
      {"/api/v1/remote-pairing", true, &Site::registration},
      {"/api/v1/remote-pairing/status", true, &Site::status},
      {"/api/v1/remote-pairing/checks", true, &Site::checks},
      {"/support", false, &Site::supportPage},
      {"/support", true, &Site::supportRequest},
  };
  for (const Route& r : exact) {
    if (path != r.path) continue;
    known = true;
    if (r.isPost ? in.method == "POST" : isGet(in)) return (this->*r.handler)(in);
  }
  if (path != "/healthz") return std::nullopt;
  known = true;
  return isGet(in) ? std::optional<HttpOut>(health()) : std::nullopt;
}

// The downloads and the pages' files, named by what follows the prefix.
std::optional<HttpOut> Site::prefixRoute(const HttpIn& in, std::string_view path, bool& known) {
  if (path.starts_with(api::downloadPrefix)) {
    const std::string platform(path.substr(api::downloadPrefix.size()));
    // Checking the platform here means that only these two names are ever joined into a download's
    // name. Any other leaves the flag false, so it ends as a 404 and not a 405.
    if (platform == "windows" || platform == "linux") {
      known = true;
      if (isGet(in)) return rustdesk(in, platform);
    }
  }
  // The length test leaves a bare /d/ without a code to the 404.
  if (path.starts_with(downloadPrefix) && path.size() > downloadPrefix.size()) {
    known = true;
    if (isGet(in)) return assistant(in, path.substr(downloadPrefix.size()));
  }
  if (path.starts_with(staticPrefix)) {
    known = true;
    if (isGet(in)) return asset(path.substr(staticPrefix.size()));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- pairing API

// What every API call does first: the address's call limit, the body's type
// and shape, and the guessing limit. An answer when the call ends there.
std::optional<HttpOut> Site::apiFront(const HttpIn& in, const std::string& route, json& body,
                                      const std::string*& code) {
  // Taken before anything is parsed, so malformed calls use up the limit as well.
  if (auto wait = limits_.apiCalls.take(in.address)) return tooMany(wait, true, route);
  if (!isJSONType(in.contentType)) return jsonAnswer(415, {{"code", "content_type"}}, route);
  body = parseObject(in.body);
  // The code points into the caller's body, which is why body is an out parameter and must outlive
  // it.
  code = body.is_discarded() ? nullptr : member(body, api::fieldPairingCode);
  if (!code) return jsonAnswer(400, {{"code", "malformed"}}, route);
  // This one asks without counting: whether the code is a wrong guess is known only after the
  // lookup, and lookupAnswer counts it then.
  if (auto wait = limits_.unknownCodes.blocked(in.address)) return tooMany(wait, true, route);
  return std::nullopt;
}

// A code that names nothing counts against the address's guesses.
HttpOut Site::lookupAnswer(const HttpIn& in, const Reply& reply, const std::string& route) {
  if (reply.verdict == Verdict::Unknown) limits_.unknownCodes.take(in.address);
  return replyAnswer(reply, route);
}

HttpOut Site::registration(const HttpIn& in) {
  const std::string route = "/api/v1/remote-pairing";
  // Must stay in scope for the whole call: code, platform and id all point into it.
  json body;
  const std::string* code = nullptr;
  if (auto early = apiFront(in, route, body, code)) return std::move(*early);
  const std::string* platform = member(body, api::fieldPlatform);
  const std::string* id = member(body, api::fieldRustDeskID);
  // The ID only has to be a string here. Its form is judged behind registerID, where a BadID
  // verdict gives httpUnprocessable instead of this 400.
  if (!platform || !id || (*platform != "windows" && *platform != "linux")) {
    return jsonAnswer(400, {{"code", "malformed"}}, route);
  }
  return lookupAnswer(in, requests_.registerID(*code, *platform, *id, in.address), route);
}

HttpOut Site::status(const HttpIn& in) {
  const std::string route = "/api/v1/remote-pairing/status";
  json body;
  const std::string* code = nullptr;
  if (auto early = apiFront(in, route, body, code)) return std::move(*early);
  return lookupAnswer(in, requests_.status(*code), route);
}

HttpOut Site::checks(const HttpIn& in) {
  const std::string route = "/api/v1/remote-pairing/checks";
  json body;
  const std::string* code = nullptr;
  if (auto early = apiFront(in, route, body, code)) return std::move(*early);
  std::vector<CheckItem> items;
  for (auto& [key, value] : body.items()) {
    // The pairing code is part of the call, not a finding, so it is kept out of the stored items.
    // Unfit names and anything past the 24th item are skipped without failing the call; the json
    // type keeps its keys sorted, so the order is by name and not as sent.
    if (key == api::fieldPairingCode || !isCheckName(key) || items.size() == maxCheckItems) continue;
    // Booleans are stored as the words true and false. Numbers, nulls, nested values and overlong
    // strings match neither branch and are dropped.
    if (value.is_boolean()) {
      items.push_back({key, value.get<bool>() ? "true" : "false"});
    } else if (value.is_string() && value.get_ref<const std::string&>().size() <= maxCheckValue) {
      items.push_back({key, value.get<std::string>()});
    }
  }
  return lookupAnswer(in, requests_.saveChecks(*code, items, in.address), route);
}

// ---------------------------------------------------------------- downloads

namespace {
// Takes the open download over from the caller. The etag is copied out first because the file can
// no longer be read through download once it has been moved into the answer.
HttpOut fileAnswer(OpenDownload download, const HttpIn& in, std::string route) {
  HttpOut out;
  out.route = std::move(route);
  out.contentType = "application/octet-stream";
  const std::string etag = download.file->etag();
  out.headers.emplace_back("ETag", etag);
  // Allows a stored copy but makes the client ask again before using it; the ETag then lets an
  // unchanged file end in a 304 without a body.
  out.headers.emplace_back("Cache-Control", "no-cache");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Compares the whole header text, so a list of several tags does not match and the file is sent
  // in full.
  if (in.ifNoneMatch == etag) {
    out.status = 304;
    return out;  // `download` closes its descriptor here
  }
  out.download = std::move(download);
  return out;
}
}  // namespace

HttpOut Site::rustdesk(const HttpIn& in, const std::string& platform) {
  const std::string name = "/support/download/" + platform;
  OpenDownload download = downloads_.open("rustdesk-" + platform);
  if (download.fd < 0) {
    return page(404, messagePage("Download niet beschikbaar",
                                 "Dit bestand staat nu niet klaar. Bel de helpdesk, dan helpen wij u verder."),
                name);
  }
  HttpOut out = fileAnswer(std::move(download), in, name);
  const std::string file = platform == "windows" ? "rustdesk.exe" : "rustdesk";
  out.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file + "\"");
  return out;
}

HttpOut Site::assistant(const HttpIn& in, std::string_view code) {
  const std::string name = "/d/{code}";
  // Checked before the lookup, so an address that has guessed too often learns nothing more about
  // which codes exist.
  if (auto wait = limits_.unknownCodes.blocked(in.address)) return tooMany(wait, false, name);
  auto found = requests_.current(code);
  if (!found.ok()) {
    return page(503, messagePage("Even niet bereikbaar", "Probeer het over een paar minuten opnieuw."), name);
  }
  // An unknown code and a request that is no longer open get the same page, but only the unknown
  // one counts as a guess: a customer who reopens an old link is not locked out for it. A storage
  // failure was answered above and does not count either.
  if (!found.value || !isOpenState(found.value->state)) {
    if (!found.value) limits_.unknownCodes.take(in.address);
    return page(404,
                messagePage("Deze link werkt niet meer",
                            "De link is verlopen of klopt niet. Bel de helpdesk: u krijgt dan een nieuwe link."),
                name);
  }
  OpenDownload download = downloads_.open("assistant");
  if (download.fd < 0) {
    return page(404, messagePage("Download niet beschikbaar",
                                 "Dit bestand staat nu niet klaar. Bel de helpdesk, dan helpen wij u verder."),
                name);
  }
  // The file name below is built from the stored code, not from the text in the path, so what goes
  // into the header comes from the record.
  HttpOut out = fileAnswer(std::move(download), in, name);
  // The code travels in the file's name; the signature covers only its content.
  out.headers.emplace_back("Content-Disposition", "attachment; filename=\"ZQ-Support-" + found.value->code + ".exe\"");
  return out;
}

// ---------------------------------------------------------------- support page

HttpOut Site::supportPage(const HttpIn& in) {
  const std::size_t q = in.target.find('?');
  const std::string query = q == std::string::npos ? std::string() : in.target.substr(q + 1);
  // An ID that fails the check is dropped without an error, and the page then asks for it. What
  // reaches the page is therefore empty or checked, as its unescaped display needs.
  std::string id = formValue(query, api::idKey);
  if (!isRustDeskID(id)) id.clear();
  // The desk:: prefix is needed: inside the class the plain name means this member function, which
  // hides the page builder.
  return page(200, desk::supportPage(id, "", ""), "/support");
}

HttpOut Site::supportRequest(const HttpIn& in) {
  const std::string name = "/support (POST)";
  // Compares the first 33 characters, the length of the type itself, so a charset after it is
  // accepted.
  if (in.contentType.substr(0, 33) != "application/x-www-form-urlencoded") {
    return page(415, messagePage("Dat ging mis", "Het formulier kwam niet goed aan. Probeer het opnieuw."), name);
  }
  std::string id = formValue(in.body, api::idKey);
  const std::string customer = cleanCustomer(formValue(in.body, "klant"));
  // The refused ID is not shown again; the page gets an empty one and asks anew, while the name is
  // kept. In the opposite case below, the checked ID stays and the name is asked again.
  if (!isRustDeskID(id)) {
    return page(422, desk::supportPage("", customer, "Een RustDesk-ID bestaat uit 6 tot 10 cijfers. Kijk het na in RustDesk."),
                name);
  }
  if (customer.empty()) {
    return page(422, desk::supportPage(id, "", "Vul uw naam of ticketnummer in."), name);
  }
  // Comes after the input checks, so typing mistakes do not use up the customer's allowance, and
  // before the request is stored.
  if (auto wait = limits_.supportRequests.take(in.address)) return tooMany(wait, false, name);
  auto opened = requests_.open(customer, id, {}, {0, std::string(actorCustomer), in.address});
  if (!opened.ok()) {
    return page(503, messagePage("Even niet bereikbaar",
                                 "Uw verzoek kon niet worden opgeslagen. Probeer het over een paar minuten opnieuw, "
                                 "of bel de helpdesk."),
                name);
  }
  return page(200, requestOpenedPage(opened.value.code, id), name);
}

HttpOut Site::asset(std::string_view file) {
  const std::string name = "/support/static/{file}";
  // A name with a slash is never looked up, so it ends in the same 404 as an unknown file.
  std::string_view bytes = file.find('/') == std::string_view::npos ? web::file(file) : std::string_view{};
  if (bytes.empty()) return page(404, messagePage("Niet gevonden", "Dit bestand bestaat niet."), name);
  HttpOut out;
  out.route = name;
  out.contentType = contentTypeOf(file);
  out.body = bytes;
  // Browsers may keep the file for a day (86400 seconds) without asking, so a change under the
  // same name can take that long to show.
  out.headers.emplace_back("Cache-Control", "public, max-age=86400");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return out;
}

// The server asks this before handle, to decide whether the call moves to the hashing pool. It
// matches on the start of the raw target, so a query string or a longer path also counts. A new
// route that hashes a password must be added here, or it will hold up an I/O thread.
bool Site::hashesPasswords(const HttpIn& in) {
  return in.method == "POST" &&
         (in.target.starts_with("/desk/api/login") || in.target.starts_with("/desk/api/accounts"));
}

// An open event stream asks this after every wake-up and ends on false; without a desk_ no stream
// stays open.
bool Site::streamAlive(const std::string& token) { return desk_ && desk_->streamAlive(token); }

// Asks the store itself, so a running process whose storage does not answer reports 503.
HttpOut Site::health() {
  auto ping = store_.ping();
  return jsonAnswer(ping.ok() ? 200 : 503, {{"status", ping.ok() ? "ok" : "storage"}}, "/healthz");
}

}  // namespace zq::desk
