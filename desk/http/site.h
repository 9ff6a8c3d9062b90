// The site's routes: each handler turns an HTTP request into one call of the
// desk core and its reply into an HTTP answer. No SQL and no socket here;
// the server (server.cpp) moves the bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "downloads.h"
#include "rate_limit.h"
#include "requests.h"

namespace zq::desk {

struct HttpIn {
  std::string method;
  std::string target;  // path and query
  std::string body;
  std::string address;  // the client's, after the trusted proxy
  std::string contentType;
  std::string ifNoneMatch;
  std::string cookie;
  std::string csrfToken;  // X-CSRF-Token
  std::string origin;
};

struct HttpOut {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  OpenDownload download;  // served instead of body when its fd is set
  std::string route;      // for the access log
  // Set when the answer opens an event stream: the session token whose end
  // ends the stream.
  std::string eventSession;
};

class DeskRoutes;

struct SiteLimits {
  RateLimiter& apiCalls;
  RateLimiter& unknownCodes;
  RateLimiter& supportRequests;
};

class Site {
 public:
  Site(Requests& requests, Downloads& downloads, Store& store, SiteLimits limits)
      : requests_(requests), downloads_(downloads), store_(store), limits_(limits) {}

  HttpOut handle(const HttpIn& in);
  // The technicians' pages and API under /desk; without them /desk is unknown.
  void attachDesk(DeskRoutes* desk) { desk_ = desk; }
  // Whether the call hashes a password: the server runs those off its I/O threads.
  static bool hashesPasswords(const HttpIn& in);
  // Whether an event stream's session still stands.
  bool streamAlive(const std::string& token);

 private:
  std::optional<HttpOut> exactRoute(const HttpIn& in, std::string_view path, bool& known);
  std::optional<HttpOut> prefixRoute(const HttpIn& in, std::string_view path, bool& known);
  std::optional<HttpOut> apiFront(const HttpIn& in, const std::string& route, nlohmann::json& body,
                                  const std::string*& code);
  HttpOut lookupAnswer(const HttpIn& in, const Reply& reply, const std::string& route);
  HttpOut registration(const HttpIn& in);
  HttpOut status(const HttpIn& in);
  HttpOut checks(const HttpIn& in);
  HttpOut rustdesk(const HttpIn& in, const std::string& platform);
  HttpOut assistant(const HttpIn& in, std::string_view code);
  HttpOut supportPage(const HttpIn& in);
  HttpOut supportRequest(const HttpIn& in);
  HttpOut asset(std::string_view name);
  HttpOut health();

  Requests& requests_;
  Downloads& downloads_;
  Store& store_;
  SiteLimits limits_;
  DeskRoutes* desk_ = nullptr;
};

// Shared with the technicians' routes.
HttpOut jsonAnswer(int status, const nlohmann::json& body, std::string route);
bool isJSONType(std::string_view type);
nlohmann::json parseObject(const std::string& body);
const std::string* member(const nlohmann::json& object, std::string_view name);
std::string_view contentTypeOf(std::string_view name);

// The address a request counts for: the peer's, or, when the peer is the
// trusted proxy, the last hop it put into X-Forwarded-For.
std::string clientAddress(const std::string& peer, std::string_view forwardedFor, const std::string& trustedProxy);

// Query or form text: key=value pairs, %XX and + decoded.
std::string formValue(std::string_view query, std::string_view key);

}  // namespace zq::desk
