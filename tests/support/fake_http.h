// A scripted HTTP seam: answers are taken in order, requests are recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seams.h"

namespace zq::testing {

struct FakeAnswer {
  bool respond = true;  // false: no response at all, with `error`
  int status = 200;
  std::string body;
  std::string finalURL;                   // GET: the URL after redirects; empty means the request's
  std::optional<std::size_t> breakAfter;  // GET: the connection breaks after so many bytes
  std::optional<std::uintmax_t> announced;  // GET: the length announced, when not the body's
  std::string error = "connection refused";
};

struct FakeRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds limit{0};
  std::uintmax_t maxBody = 0;  // GET: the handler's limit
};

class FakeHttp final : public Http {
 public:
  void answer(int status, std::string body = {});
  void noResponse(std::string error = "connection refused");
  void add(FakeAnswer answer);

  GetResult get(const std::string& url, std::chrono::milliseconds limit,
                const GetHandler& handler) override;
  PostResult post(const std::string& url, const Headers& headers, const std::string& body,
                  std::chrono::milliseconds limit) override;

  std::vector<FakeRequest> requests() const;
  // Runs at the start of every request, before its answer is taken.
  std::function<void(const FakeRequest&)> onRequest;
  // Runs after each piece of a GET's body has reached the handler.
  std::function<void()> afterPiece;
  // The size of those pieces.
  std::size_t pieceSize = 64 * 1024;

 private:
  FakeAnswer next(FakeRequest request);
  mutable std::mutex lock_;
  std::deque<FakeAnswer> answers_;
  std::vector<FakeRequest> requests_;
};

}  // namespace zq::testing
