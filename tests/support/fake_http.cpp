/*
 * Plays the HTTP client from a queue of prepared answers and keeps each request for the test to
 * inspect. get and post both go through next(), which hands out the oldest answer whatever the
 * URL, so answers must be queued in the order the requests will come. get then acts out a transfer
 * in stages: head, length limit, body pieces, and a possible break. The lock guards the queue and
 * the record, and the hooks run outside it.
 */
#include "fake_http.h"

#include <algorithm>

namespace zq::testing {

void FakeHttp::answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  add(std::move(a));
}

void FakeHttp::noResponse(std::string error) {
  FakeAnswer a;
  a.respond = false;
  a.error = std::move(error);
  add(std::move(a));
}

void FakeHttp::add(FakeAnswer answer) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_.push_back(std::move(answer));
}

std::vector<FakeRequest> FakeHttp::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

FakeAnswer FakeHttp::next(FakeRequest request) {
  // Called before the lock is taken, so the hook may itself use add() or requests(); an answer it
  // adds to an empty queue serves this very request.
  if (onRequest) onRequest(request);
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(std::move(request));
  if (answers_.empty()) {
    FakeAnswer none;
    none.respond = false;
    none.error = "no scripted answer";
    return none;
  }
  FakeAnswer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

GetResult FakeHttp::get(const std::string& url, std::chrono::milliseconds limit,
                        const GetHandler& handler) {
  FakeAnswer a = next({"GET", url, {}, {}, limit, handler.maxBody});
  GetResult result;
  if (!a.respond) {
    result.error = Error(a.error);
    return result;
  }
  result.gotResponse = true;
  result.status = a.status;
  result.finalURL = a.finalURL.empty() ? url : a.finalURL;
  if (handler.onHead && !handler.onHead(result.status, result.finalURL)) {
    result.error = Error("transfer stopped by the receiver");
    return result;
  }
  // Like a real client with an announced length: a longer body is not read.
  if (handler.maxBody != 0 && a.announced.value_or(a.body.size()) > handler.maxBody) {
    result.tooLong = true;
    result.error = Error("the body is longer than allowed");
    return result;
  }
  // With a 10-byte body, pieceSize 4 and breakAfter 6, the handler gets 4 bytes, then 2, then the
  // reset error below. pieceSize must be above zero, or the loop would never advance.
  std::size_t end = std::min(a.body.size(), a.breakAfter.value_or(a.body.size()));
  for (std::size_t at = 0; at < end; at += pieceSize) {
    std::size_t n = std::min(pieceSize, end - at);
    if (handler.onData && !handler.onData(a.body.data() + at, n)) {
      result.error = Error("transfer stopped by the receiver");
      return result;
    }
    if (afterPiece) afterPiece();
  }
  // A break point at or past the end of the body counts as a complete transfer.
  if (a.breakAfter && *a.breakAfter < a.body.size()) result.error = Error("connection reset");
  return result;
}

PostResult FakeHttp::post(const std::string& url, const Headers& headers, const std::string& body,
                          std::chrono::milliseconds limit) {
  FakeAnswer a = next({"POST", url, headers, body, limit});
  PostResult result;
  if (!a.respond) {
    result.error = Error(a.error);
    return result;
  }
  result.status = a.status;
  result.body = a.body;
  return result;
}

}  // namespace zq::testing
