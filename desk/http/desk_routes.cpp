/*
 * Turns each request under /desk into an answer. Paths below /desk/api/ go to api(), the others to
 * pages(). Apart from login, an API call first passes signedIn(), which fills a Call with the
 * session, its token and, for a POST, the parsed body; the handlers read that Call and so must run
 * after it. They pass the input on to the objects in p_ and turn what comes back into a status and
 * a short JSON code.
 */
#include "desk_routes.h"

#include "audit.h"
#include "pages.h"
#include "support_api.h"
#include "web_files.h"

namespace zq::desk {

namespace api = zq::supportapi;
using json = nlohmann::json;

namespace {

constexpr std::string_view apiPrefix = "/desk/api/";
constexpr std::string_view staticPrefix = "/desk/static/";
constexpr std::size_t maxCustomerCharacters = 80;
constexpr std::size_t maxNoteCharacters = 500;

// What every /desk answer carries; static files may be cached.
HttpOut guarded(HttpOut out, bool cacheable = false) {
  out.headers.emplace_back("Content-Security-Policy", std::string(deskPolicy));
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.headers.emplace_back("Referrer-Policy", "no-referrer");
  if (!cacheable) {
    bool hasCache = false;
    for (const auto& [name, value] : out.headers) hasCache = hasCache || name == "Cache-Control";
    if (!hasCache) out.headers.emplace_back("Cache-Control", "no-store");
  }
  return out;
}

HttpOut answer(int status, const json& body, const std::string& route) {
  return guarded(jsonAnswer(status, body, route));
}

HttpOut fileAnswer(int status, std::string_view file, const std::string& route) {
  HttpOut out;
  out.status = status;
  out.route = route;
  out.contentType = contentTypeOf(file);
  out.body = web::file(file);
  return guarded(std::move(out));
}

// Title and text are fixed strings at each call in pages(); check how messagePage() treats markup
// before passing it anything from a request.
HttpOut htmlMessage(int status, std::string_view title, std::string_view text, const std::string& route) {
  HttpOut out;
  out.status = status;
  out.route = route;
  out.contentType = "text/html; charset=utf-8";
  out.body = messagePage(title, text);
  return guarded(std::move(out));
}

// The no-store that guarded() adds matters here: a kept redirect to the login page could be
// replayed after the technician has signed in.
HttpOut redirect(std::string_view to, const std::string& route) {
  HttpOut out;
  out.status = 303;
  out.route = route;
  out.headers.emplace_back("Location", std::string(to));
  return guarded(std::move(out));
}

// Files a page may load: the style sheet, the scripts, the brand's logos and fonts.
bool isStaticFile(std::string_view file) {
  // Pages are refused by their ending, so queue.html is not handed out here without the session
  // check that pages() makes.
  if (file.empty() || file.find('/') != std::string_view::npos || file.ends_with(".html")) return false;
  // Empty content stands for an unknown name, so a file that really is empty counts as missing
  // too.
  return !web::file(file).empty();
}

// Cuts the space character alone; tabs and line breaks stay. A string of nothing but spaces comes
// out empty.
std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// A note may run over lines; nothing else below a blank.
bool isNote(std::string_view note) {
  // Breaks are replaced in a copy, one character for one, so they still count towards the limit
  // and the caller's note keeps them. A carriage return is not replaced and is left for
  // isPlainText() to judge.
  std::string flat(note);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  return isPlainText(flat, maxNoteCharacters, true);
}

// Works on the bytes A to Z alone, so UTF-8 letters outside ASCII pass unchanged. login() and
// accountNew() both use it, so an account entered as "Desk1" is created and looked up as "desk1";
// change it for one and the names no longer meet.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The members are picked by hand: a new field of Account does not reach the account answers until
// it is added here.
json accountJSON(const Account& a) {
  return {{"name", a.name}, {"displayName", a.displayName}, {"role", a.role}, {"active", a.active}};
}

// The page has to send csrf back with its later POSTs, where signedIn() checks it against the
// session token.
json meJSON(const SignedIn& who) {
  return {{"name", who.account.name},
          {"displayName", who.account.displayName},
          {"role", who.account.role},
          {"csrf", who.csrf}};
}

json auditJSON(const AuditEntry& e) {
  return {{"at", e.at},          {"actor", e.actor},     {"action", e.action}, {"text", actionText(e.action)},
          {"address", e.address}, {"detail", e.detail}};
}

// The access log's name for a call: fixed words only, never what came in.
std::string apiRoute(std::string_view rest) {
  // Without a slash find() gives npos and the whole rest is taken. "requests/abc/take" gives
  // "requests"; requestRoutes() later narrows the route to its own pattern.
  const std::string_view first = rest.substr(0, rest.find('/'));
  for (std::string_view known : {"me", "logout", "queue", "events", "audit.csv", "requests", "accounts"}) {
    if (first == known) return "/desk/api/" + std::string(known);
  }
  return "unknown";
}

HttpOut storeFailed(const std::string& route) { return answer(500, {{"code", "storage"}}, route); }

}  // namespace

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    // For "a=1; zq_session=xyz" the first round takes "a=1" and leaves " zq_session=xyz"; the
    // second drops the space and returns "xyz". Without a semicolon the rest becomes empty, which
    // ends the loop.
    const std::size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    // The first cookie of that name wins. The split is at the first '=', so a value may hold more
    // of them; a pair without one is skipped.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return {};
}

HttpOut DeskRoutes::handle(const HttpIn& in, std::string_view path) {
  // The prefix includes its last slash, so a bare "/desk/api" is handled by pages() and gets an
  // HTML message.
  if (path.starts_with(apiPrefix)) return api(in, path.substr(apiPrefix.size()));
  return pages(in, path);
}

HttpOut DeskRoutes::pages(const HttpIn& in, std::string_view path) {
  if (in.method != "GET" && in.method != "HEAD") {
    HttpOut out = htmlMessage(405, "Dat kan hier niet", "Deze pagina kan zo niet worden opgevraagd.", "method");
    out.headers.emplace_back("Allow", "GET, HEAD");
    return out;
  }
  // Static files and the login page come before the session check, because the login page has to
  // load its style sheet and scripts before anyone is signed in.
  if (path.starts_with(staticPrefix)) {
    const std::string_view file = path.substr(staticPrefix.size());
    if (!isStaticFile(file)) return htmlMessage(404, "Niet gevonden", "Dit bestand bestaat niet.", "/desk/static");
    HttpOut out = fileAnswer(200, file, "/desk/static/{file}");
    out.headers.emplace_back("Cache-Control", "public, max-age=3600");
    return out;
  }
  if (path == "/desk/login") return fileAnswer(200, "login.html", "/desk/login");
  if (path == "/desk") return redirect("/desk/", "/desk");
  const bool queuePage = path == "/desk/";
  // 15 is the length of "/desk/requests/". No request is looked up here, so a well-formed code
  // that belongs to none still gets the page; requestDetail() then answers 404.
  const bool requestPage = path.starts_with("/desk/requests/") && isPairingCode(path.substr(15));
  const bool accountsPage = path == "/desk/accounts";
  if (!queuePage && !requestPage && !accountsPage) {
    return htmlMessage(404, "Pagina niet gevonden", "Deze pagina bestaat niet. Controleer het adres.", "unknown");
  }
  const std::string route = queuePage ? "/desk/" : requestPage ? "/desk/requests/{code}" : "/desk/accounts";
  // Two questions in one result: ok() tells whether the session could be looked up, value whether
  // there is one. A failed lookup must not end in the redirect, or an outage would look like being
  // signed out.
  auto who = p_.accounts.session(cookieValue(in.cookie, sessionCookie));
  if (!who.ok()) return htmlMessage(503, "Even niet bereikbaar", "Probeer het over een minuut opnieuw.", route);
  if (!who.value) return redirect("/desk/login", route);
  // This keeps the page from other roles; the account data has its own check in accountRoutes().
  if (accountsPage && who.value->account.role != roleAdmin) {
    return htmlMessage(403, "Geen toegang", "Alleen een beheerder kan de accounts beheren.", route);
  }
  return fileAnswer(200, queuePage ? "queue.html" : requestPage ? "request.html" : "accounts.html", route);
}

// The session, and for a change its CSRF token and JSON body; an answer
// when the call ends here.
std::optional<HttpOut> DeskRoutes::signedIn(const HttpIn& in, Call& call, bool post) {
  // The order counts: session, CSRF token, content type, then body. A caller without a session
  // gets 401 whatever else is wrong, and the body is not parsed before the other checks have
  // passed.
  call.token = cookieValue(in.cookie, sessionCookie);
  auto who = p_.accounts.session(call.token);
  if (!who.ok()) return storeFailed(call.route);
  if (!who.value) return answer(401, {{"code", "no_session"}}, call.route);
  call.who = std::move(*who.value);
  // For GET and HEAD call.body stays null, so a handler that reads it must be reached by POST
  // only.
  if (!post) return std::nullopt;
  if (!Accounts::csrfMatches(call.token, in.csrfToken)) return answer(403, {{"code", "csrf"}}, call.route);
  if (!isJSONType(in.contentType)) return answer(415, {{"code", "content_type"}}, call.route);
  // An empty body counts as {}, so logout or take can be posted without one; the JSON content type
  // is still required.
  call.body = in.body.empty() ? json::object() : parseObject(in.body);
  if (call.body.is_discarded()) return answer(400, {{"code", "malformed"}}, call.route);
  return std::nullopt;
}

HttpOut DeskRoutes::api(const HttpIn& in, std::string_view rest) {
  const bool post = in.method == "POST";
  const bool get = in.method == "GET" || in.method == "HEAD";
  // Login comes before signedIn(), since there is no session or CSRF token yet; login() makes its
  // own checks.
  if (rest == "login") return post ? login(in) : answer(405, {{"code", "method"}}, "/desk/api/login");
  // The Call refers to the request instead of copying it and ends with this method, so nothing may
  // hold on to it for later work.
  Call call{in, apiRoute(rest), {}, {}, {}};
  if (!post && !get) return answer(405, {{"code", "method"}}, call.route);
  if (auto early = signedIn(in, call, post)) return std::move(*early);
  // A known word with the wrong method, such as a POST to me, falls through to the 404 at the end;
  // requests and accounts answer 405 themselves.
  if (rest == "me" && get) return me(call);
  if (rest == "logout" && post) return logout(call);
  if (rest == "queue" && get) return queue(call);
  if (rest == "events" && get) return events(call);
  if (rest == "audit.csv" && get) return auditExport(call);
  // "requests" and "accounts" are both eight characters long, so substr(8) leaves either nothing
  // or the slash and what follows: "requests/abc/take" gives "/abc/take".
  if (rest == "requests" || rest.starts_with("requests/")) return requestRoutes(call, rest.substr(8), post);
  if (rest == "accounts" || rest.starts_with("accounts/")) return accountRoutes(call, rest.substr(8), post);
  return answer(404, {{"code", "no_route"}}, "unknown");
}

HttpOut DeskRoutes::requestRoutes(Call& call, std::string_view rest, bool post) {
  if (rest.empty()) return post ? newRequest(call) : answer(405, {{"code", "method"}}, call.route);
  // api() lets through only the bare word or the word with a slash, so a rest that is not empty
  // starts with one. "/abc/take" becomes the code "abc" and the action "take".
  rest.remove_prefix(1);  // the slash
  const std::size_t slash = rest.find('/');
  const std::string_view code = rest.substr(0, slash);
  if (slash == std::string_view::npos) {
    call.route = "/desk/api/requests/{code}";
    return post ? answer(405, {{"code", "method"}}, call.route) : requestDetail(call, code);
  }
  const std::string_view what = rest.substr(slash + 1);
  // The route holds the client's own text until the next test; that is why the 404 there names
  // "unknown" and not call.route.
  call.route = "/desk/api/requests/{code}/" + std::string(what);
  if (what != "take" && what != "connected" && what != "completed" && what != "revoke") {
    return answer(404, {{"code", "no_route"}}, "unknown");
  }
  return post ? act(call, code, what) : answer(405, {{"code", "method"}}, call.route);
}

HttpOut DeskRoutes::accountRoutes(Call& call, std::string_view rest, bool post) {
  // One role check for the list, the new account and the changes; those handlers do not repeat it
  // and rely on being called from here.
  if (call.who.account.role != roleAdmin) return answer(403, {{"code", "forbidden"}}, call.route);
  if (rest.empty()) return post ? accountNew(call) : accountList(call);
  call.route = "/desk/api/accounts/{name}";
  if (!post) return answer(405, {{"code", "method"}}, call.route);
  return accountChange(call, rest.substr(1));
}

// Id and name come from the session, not from the body, so a client cannot name somebody else as
// the one who acts.
Actor DeskRoutes::actor(const Call& call) const {
  return {call.who.account.id, call.who.account.name, call.in.address};
}

// ---------------------------------------------------------------- session

HttpOut DeskRoutes::login(const HttpIn& in) {
  const std::string route = "/desk/api/login";
  // A login from another site's page (the cookie is not there yet to guard it).
  if (!in.origin.empty() && in.origin != p_.publicURL) return answer(403, {{"code", "csrf"}}, route);
  if (!isJSONType(in.contentType)) return answer(415, {{"code", "content_type"}}, route);
  const json body = parseObject(in.body);
  // A body that did not parse is not searched; it ends in the same 400 as a missing name or
  // password.
  const std::string* name = body.is_discarded() ? nullptr : member(body, "name");
  const std::string* password = body.is_discarded() ? nullptr : member(body, "password");
  if (!name || !password) return answer(400, {{"code", "malformed"}}, route);
  // The name is normalised as in accountNew(); the password goes on exactly as typed, because a
  // space in it counts.
  LoginReply reply = p_.accounts.login(lowerASCII(trimmed(*name)), *password, in.address);
  if (reply.verdict == LoginVerdict::Limited) {
    HttpOut out = answer(429, {{"code", "rate_limited"}}, route);
    out.headers.emplace_back("Retry-After", std::to_string(reply.retryAfter));
    return out;
  }
  if (reply.verdict == LoginVerdict::StoreFailed) return storeFailed(route);
  if (reply.verdict == LoginVerdict::Failed) return answer(401, {{"code", "login_failed"}}, route);
  // Whatever passes the three tests above counts as success, so a new verdict needs its own test
  // before this point.
  HttpOut out = answer(200, meJSON(reply.who), route);
  // HttpOnly keeps the token from scripts, which is why the CSRF token travels in the JSON body
  // instead. Without Max-Age or Expires it is a session cookie to the browser.
  out.headers.emplace_back("Set-Cookie", std::string(sessionCookie) + "=" + reply.token +
                                             "; Path=/desk; HttpOnly; Secure; SameSite=Strict");
  return out;
}

HttpOut DeskRoutes::me(Call& call) { return answer(200, meJSON(call.who), call.route); }

HttpOut DeskRoutes::logout(Call& call) {
  // The cookie is cleared only after this has succeeded; on a failure the browser keeps it, so the
  // technician can try the logout again.
  if (!p_.accounts.logout(call.who, call.in.address).ok()) return storeFailed(call.route);
  // A 204 may not carry a body, so what answer() filled in is taken out again.
  HttpOut out = answer(204, nullptr, call.route);
  out.body.clear();
  out.contentType.clear();
  // The browser replaces a cookie only if name and path agree, so Path must stay the same as in
  // login(). Max-Age=0 makes it drop the cookie at once.
  out.headers.emplace_back("Set-Cookie", std::string(sessionCookie) +
                                             "=; Path=/desk; HttpOnly; Secure; SameSite=Strict; Max-Age=0");
  return out;
}

// ---------------------------------------------------------------- the queue

json DeskRoutes::itemJSON(const QueueItem& item) {
  const PairingRequest& r = item.request;
  json checks = json::array();
  for (const Finding& f : item.checks) checks.push_back({{"name", f.name}, {"value", f.value}, {"text", f.text}});
  // json() is null: takenBy and connectURL are present in each item, and null when there is no
  // taker or no URL.
  json taker = item.taker ? json{{"name", item.taker->name}, {"displayName", item.taker->displayName}} : json();
  return {{"code", r.code},
          {"customer", r.customer},
          {"note", r.note},
          {"state", r.state},
          {"rustdeskID", r.rustdeskID},
          {"platform", r.platform},
          {"createdAt", r.createdAt},
          {"changedAt", r.changedAt},
          {"expiresAt", r.expiresAt},
          {"waitingSeconds", item.waitingSeconds},
          {"takenBy", taker},
          {"checks", checks},
          {"connectURL", item.connectURL.empty() ? json() : json(item.connectURL)}};
}

HttpOut DeskRoutes::queue(Call& call) {
  // The version first: a change after it shows in the list, or in the next event.
  const std::int64_t version = p_.hub.version();
  auto open = p_.queue.open();
  if (!open.ok()) return storeFailed(call.route);
  json items = json::array();
  for (const QueueItem& item : open.value) items.push_back(itemJSON(item));
  return answer(200, {{"now", p_.requests.clock().nowSeconds()}, {"version", version}, {"requests", items}},
                call.route);
}

HttpOut DeskRoutes::events(Call& call) {
  HttpOut out = guarded({}, false);
  out.status = 200;
  out.route = call.route;
  out.contentType = "text/event-stream; charset=utf-8";
  // nginx would otherwise hold the events back until its buffer fills.
  out.headers.emplace_back("X-Accel-Buffering", "no");
  // The token goes along rather than the account, so that streamAlive() can be asked about the
  // session while the stream is open.
  out.eventSession = call.token;
  return out;
}

HttpOut DeskRoutes::newRequest(Call& call) {
  const std::string* customer = member(call.body, "customer");
  const std::string* note = member(call.body, "note");
  // A missing customer becomes an empty string and meets the same check as an empty one. Trimming
  // comes first, so outer spaces do not use up the 80 characters.
  const std::string name = customer ? trimmed(*customer) : std::string();
  if (!isPlainText(name, maxCustomerCharacters, false)) {
    return answer(422, {{"code", "invalid"}, {"field", "customer"}}, call.route);
  }
  // The note may be absent, but one that is present must be text: {"note": 5} answers 422 instead
  // of being dropped silently.
  if (call.body.contains("note") && (!note || !isNote(*note))) {
    return answer(422, {{"code", "invalid"}, {"field", "note"}}, call.route);
  }
  auto opened = p_.requests.open(name, {}, {}, actor(call), note ? *note : std::string());
  if (!opened.ok()) return storeFailed(call.route);
  auto item = p_.queue.item(opened.value);
  if (!item.ok()) return storeFailed(call.route);
  json body = itemJSON(item.value);
  // The link is added here alone; itemJSON() does not carry it, so the queue and detail answers
  // lack it.
  body["link"] = p_.publicURL + "/d/" + opened.value.code;
  return answer(201, body, call.route);
}

HttpOut DeskRoutes::requestDetail(Call& call, std::string_view code) {
  auto found = p_.requests.current(code);
  if (!found.ok()) return storeFailed(call.route);
  if (!found.value) return answer(404, {{"code", "unknown"}}, call.route);
  auto item = p_.queue.item(*found.value);
  auto audit = p_.store.auditOf(found.value->id);
  // Both reads must succeed: a detail without its audit lines would look like a request to which
  // nothing had happened.
  if (!item.ok() || !audit.ok()) return storeFailed(call.route);
  json body = itemJSON(item.value);
  // Set before the loop, so that a request without entries gives [] and not a missing member.
  body["audit"] = json::array();
  for (const AuditEntry& e : audit.value) body["audit"].push_back(auditJSON(e));
  return answer(200, body, call.route);
}

HttpOut DeskRoutes::act(Call& call, std::string_view code, std::string_view what) {
  // requestRoutes() has let only four words through. "connected" and "completed" are passed on as
  // the new state; "revoke" is not a state and is translated.
  Reply reply = what == "take" ? p_.requests.take(code, actor(call))
                               : p_.requests.move(code, what == "revoke" ? api::stateRevoked : what, actor(call));
  switch (reply.verdict) {
    case Verdict::Ok: break;
    case Verdict::Unknown: return answer(404, {{"code", "unknown"}}, call.route);
    case Verdict::Gone:
    case Verdict::Closed: return answer(409, {{"code", "conflict"}, {"state", reply.state}}, call.route);
    default:
      // A conflict gives 409 with the present state, so the page can show what the request has
      // become; the remaining verdicts end as a storage error.
      if (reply.reason == "conflict") return answer(409, {{"code", "conflict"}, {"state", reply.state}}, call.route);
      return storeFailed(call.route);
  }
  // A request that is no longer open gets just its code and state. An open one is read again, so
  // that the answer shows the item as it is after the change.
  if (!isOpenState(reply.state)) return answer(200, {{"code", std::string(code)}, {"state", reply.state}}, call.route);
  auto found = p_.requests.current(code);
  if (!found.ok() || !found.value) return storeFailed(call.route);
  auto item = p_.queue.item(*found.value);
  if (!item.ok()) return storeFailed(call.route);
  return answer(200, itemJSON(item.value), call.route);
}

// ---------------------------------------------------------------- the record

HttpOut DeskRoutes::auditExport(Call& call) {
  // This route does not pass through accountRoutes(), so it needs its own role check.
  if (call.who.account.role != roleAdmin) return answer(403, {{"code", "forbidden"}}, call.route);
  const std::size_t q = call.in.target.find('?');
  // api() matched "audit.csv" as a whole, so the query is not in that path and has to be cut from
  // the target.
  const std::string query = q == std::string::npos ? std::string() : call.in.target.substr(q + 1);
  const std::string from = formValue(query, "from"), to = formValue(query, "to");
  const auto fromAt = parseDay(from), toAt = parseDay(to);
  if (!fromAt) return answer(422, {{"code", "invalid"}, {"field", "from"}}, call.route);
  if (!toAt || *toAt < *fromAt) return answer(422, {{"code", "invalid"}, {"field", "to"}}, call.route);
  // The same day for from and to gives a span of 86400 seconds, not an empty one.
  auto entries = p_.store.auditBetween(*fromAt, *toAt + 86400);  // the last day whole
  if (!entries.ok()) return storeFailed(call.route);
  HttpOut out;
  out.status = 200;
  out.route = call.route;
  out.contentType = "text/csv; charset=utf-8";
  out.body = auditCSV(entries.value);
  // Both texts came from the query and now go into a header, so this must stay after the
  // parseDay() checks.
  out.headers.emplace_back("Content-Disposition",
                           "attachment; filename=\"zq-desk-audit-" + from + "-" + to + ".csv\"");
  return guarded(std::move(out));
}

// ---------------------------------------------------------------- accounts

namespace {
// There is no default, so a compiler that warns about unhandled enumerators points here when a
// verdict is added.
HttpOut accountAnswer(const AccountReply& reply, const std::string& route) {
  switch (reply.verdict) {
    case AccountVerdict::Ok: return answer(200, json::object(), route);
    case AccountVerdict::Taken: return answer(409, {{"code", "taken"}, {"field", reply.field}}, route);
    case AccountVerdict::Unknown: return answer(404, {{"code", "unknown"}}, route);
    case AccountVerdict::Invalid: return answer(422, {{"code", "invalid"}, {"field", reply.field}}, route);
    case AccountVerdict::StoreFailed: break;
  }
  return storeFailed(route);
}
}  // namespace

HttpOut DeskRoutes::accountList(Call& call) {
  auto all = p_.accounts.list();
  if (!all.ok()) return storeFailed(call.route);
  json list = json::array();
  for (const Account& a : all.value) list.push_back(accountJSON(a));
  return answer(200, {{"accounts", list}}, call.route);
}

HttpOut DeskRoutes::accountNew(Call& call) {
  // A missing member becomes an empty string and is left for create() to judge; its reply carries
  // the field to report.
  auto text = [&](std::string_view key) {
    const std::string* v = member(call.body, key);
    return v ? *v : std::string();
  };
  const std::string name = lowerASCII(trimmed(text("name")));
  AccountReply reply =
      p_.accounts.create(name, trimmed(text("displayName")), text("role"), text("password"), actor(call));
  if (reply.verdict != AccountVerdict::Ok) return accountAnswer(reply, call.route);
  // Looked up by the normalised name, the one create() was given, and not by the name as typed.
  auto made = p_.store.findAccount(name);
  if (!made.ok() || !made.value) return storeFailed(call.route);
  return answer(201, accountJSON(*made.value), call.route);
}

HttpOut DeskRoutes::accountChange(Call& call, std::string_view name) {
  const json& b = call.body;
  // One change per call: this reply stands unless the body has exactly one known member.
  // {"active": false, "role": "x"} has two and answers 422 for the field "body".
  AccountReply reply{AccountVerdict::Invalid, "body"};
  // contains() has to come before the brackets, because reading a missing key of a const json is
  // undefined behaviour.
  if (b.size() == 1 && b.contains("active") && b["active"].is_boolean()) {
    reply = p_.accounts.setActive(name, b["active"].get<bool>(), actor(call));
  } else if (b.size() == 1 && member(b, "password")) {
    reply = p_.accounts.setPassword(name, *member(b, "password"), actor(call));
  } else if (b.size() == 1 && member(b, "role")) {
    reply = p_.accounts.setRole(name, *member(b, "role"), actor(call));
  }
  if (reply.verdict != AccountVerdict::Ok) return accountAnswer(reply, call.route);
  auto changed = p_.store.findAccount(name);
  if (!changed.ok() || !changed.value) return storeFailed(call.route);
  return answer(200, accountJSON(*changed.value), call.route);
}

}  // namespace zq::desk
