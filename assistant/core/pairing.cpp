#include "pairing.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "format.h"
#include "json_members.h"
#include "log.h"
#include "seams.h"
#include "settings.h"
#include "state.h"
#include "support_api.h"

namespace zq {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int registrationAttempts = 6;
constexpr auto backoffStep = 3s;
constexpr auto tooManyWait = 60s;
constexpr auto pollInterval = 5s;
constexpr auto followFor = 2h;

// Reads `status` and `code` from the first JSON value of a body, string
// members of a top-level object only. Nothing is kept unless that value
// parses whole; other members and any trailing text are ignored.
class ReplyReader final : public TopMembers {
 public:
  void read(const std::string& body, apiResult& into) {
    // One bad byte in some member must not cost the members that can be read.
    if (json::sax_parse(validUTF8(body), this, json::input_format_t::json, /*strict=*/false)) {
      into.status = status_;
      into.code = code_;
    }
  }

 private:
  void onString(const std::string& key, const std::string& text) override {
    if (key == "status") status_ = text;
    if (key == "code") code_ = text;
  }
  std::string status_, code_;
};

std::string encodeFields(const PairingFields& fields) {
  json object = json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  // json's objects keep their keys sorted; -1 writes it without any blanks.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool isFinalState(const std::string& status) {
  return status == supportapi::stateCompleted || status == supportapi::stateExpired ||
         status == supportapi::stateRevoked;
}

apiResult readAnswer(const std::string& body) {
  apiResult result;
  ReplyReader().read(body, result);
  return result;
}

PairingReply pairingPost(const std::string& path, const PairingFields& fields) {
  std::string url(supportBase);
  url += supportapi::apiPrefix;
  url += path;
  const std::string jsonType(supportapi::jsonType);
  Headers headers = {
      {"Accept", jsonType},
      {"Content-Type", jsonType},
      {"User-Agent", formatMessage(supportapi::userAgentFormat, appVersion, platformName)},
  };
  PostResult response = http().post(url, headers, encodeFields(fields), supportapi::requestLimit);
  PairingReply reply;
  if (response.error) {
    reply.error = response.error;
    return reply;
  }
  reply.result = readAnswer(response.body);
  // Last, so that nothing in the body can stand in for the response line.
  reply.result.http = response.status;
  return reply;
}

PairOutcome pairRemote(const std::string& code, const std::string& id) {
  const PairingFields fields = {
      {std::string(supportapi::fieldPairingCode), code},
      {std::string(supportapi::fieldPlatform), std::string(platformName)},
      {std::string(supportapi::fieldRustDeskID), id},
  };
  const std::string path(supportapi::pairingPath);
  for (int attempt = 1; attempt <= registrationAttempts; ++attempt) {
    PairingReply reply = pairingPost(path, fields);
    const apiResult& r = reply.result;
    if (reply.error) {
      logf("koppelen poging %d: netwerkfout %v", attempt, reply.error);
    } else if (r.http == supportapi::httpOK) {
      logf("koppelen gelukt (status %s)", logExcerpt(r.status));
      return PairOutcome::Paired;
    } else if (r.http == supportapi::httpNotFound || r.http == supportapi::httpGone) {
      logf("koppelen: %d %s, terugval naar /support", r.http, logExcerpt(r.code));
      return PairOutcome::Fallback;
    } else if (r.http == supportapi::httpClosed) {
      logf("koppelen: verzoek afgesloten (%s)", logExcerpt(r.status));
      return PairOutcome::Closed;
    } else if (r.http == supportapi::httpUnprocessable) {
      logf("koppelen: platform weigert het ID (%s)", logExcerpt(r.code));
      return PairOutcome::Rejected;
    } else if (r.http == supportapi::httpTooMany) {
      // The attempt is used up; the minute replaces the back-off.
      logf("koppelen: te vaak geprobeerd, een minuut wachten");
      clock().sleep(tooManyWait);
      continue;
    } else {
      logf("koppelen poging %d: HTTP %d", attempt, r.http);
    }
    clock().sleep(backoffStep * attempt);
  }
  return PairOutcome::Fallback;
}

void followPairingStatus(const std::string& code, const std::function<void()>& whenDone) {
  // Elapsed time: a change of the wall clock does not move the end.
  const auto deadline = clock().now() + followFor;
  const std::string path(supportapi::statusPath);
  while (clock().now() < deadline) {
    PairingReply reply = pairingPost(path, {{std::string(supportapi::fieldPairingCode), code}});
    const apiResult& r = reply.result;
    if (reply.error) {
      clock().sleep(pollInterval);
    } else if (r.http == supportapi::httpOK) {
      if (isFinalState(r.status)) {
        if (whenDone) whenDone();
        state().setRemoteStatus(r.status);
        logf("status: %s, stoppen met volgen", r.status);
        return;
      }
      state().setRemoteStatus(r.status);
      clock().sleep(pollInterval);
    } else if (r.http == supportapi::httpNotFound || r.http == supportapi::httpGone) {
      logf("status: %d, stoppen met volgen", r.http);
      if (whenDone) whenDone();
      state().setRemoteStatus(std::string(supportapi::stateExpired));
      return;
    } else if (r.http == supportapi::httpTooMany) {
      clock().sleep(tooManyWait);
    } else {
      clock().sleep(pollInterval);
    }
  }
}

}  // namespace zq
