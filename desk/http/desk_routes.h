// The technicians' side under /desk: its pages (static files, all data from
// the JSON API), the API, the event stream's start and the CSV export. Each
// handler checks the session, the CSRF token and the role, then makes one
// call of the desk core.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "accounts.h"
#include "events.h"
#include "queue.h"
#include "requests.h"
#include "site.h"

namespace zq::desk {

// The policy of every /desk page and answer: scripts and styles from the
// site itself only, no inline ones.
inline constexpr std::string_view deskPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
inline constexpr std::string_view sessionCookie = "zq_session";

struct DeskParts {
  Accounts& accounts;
  Requests& requests;
  Queue& queue;
  Store& store;
  EventHub& hub;
  std::string publicURL;
};

class DeskRoutes {
 public:
  explicit DeskRoutes(DeskParts parts) : p_(std::move(parts)) {}

  HttpOut handle(const HttpIn& in, std::string_view path);
  bool streamAlive(const std::string& token) { return p_.accounts.alive(token); }

 private:
  struct Call {
    const HttpIn& in;
    std::string route;
    SignedIn who;
    std::string token;
    nlohmann::json body;
  };
  HttpOut pages(const HttpIn& in, std::string_view path);
  HttpOut api(const HttpIn& in, std::string_view path);
  std::optional<HttpOut> signedIn(const HttpIn& in, Call& call, bool post);
  HttpOut requestRoutes(Call& call, std::string_view rest, bool post);
  HttpOut accountRoutes(Call& call, std::string_view rest, bool post);

  HttpOut login(const HttpIn& in);
  HttpOut me(Call& call);
  HttpOut logout(Call& call);
  HttpOut queue(Call& call);
  HttpOut events(Call& call);
  HttpOut newRequest(Call& call);
  HttpOut requestDetail(Call& call, std::string_view code);
  HttpOut act(Call& call, std::string_view code, std::string_view what);
  HttpOut auditExport(Call& call);
  HttpOut accountList(Call& call);
  HttpOut accountNew(Call& call);
  HttpOut accountChange(Call& call, std::string_view name);

  nlohmann::json itemJSON(const QueueItem& item);
  Actor actor(const Call& call) const;

  DeskParts p_;
};

// The value of one cookie in a Cookie header.
std::string cookieValue(std::string_view header, std::string_view name);

}  // namespace zq::desk
