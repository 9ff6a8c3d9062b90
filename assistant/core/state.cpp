/*
 * Holds the progress record behind one mutex: writers change their fields under it and a snapshot
 * copies them all under it, so a reader sees a transition whole or not at all. The mutex is not
 * recursive, so no method here calls another while holding it.
 */
#include "state.h"

#include "format.h"
#include "log.h"
#include "seams.h"
#include "support_links.h"

namespace zq {

AssistantState& state() { return *services().state; }

void AssistantState::setStep(const std::string& step) {
  std::lock_guard<std::mutex> hold(lock_);
  step_ = step;
}

void AssistantState::setRemoteStatus(const std::string& status) {
  std::lock_guard<std::mutex> hold(lock_);
  // The server chose this text: the log gets a line, not the whole of it.
  if (status != remote_) logf("status: %s", logExcerpt(status));
  remote_ = status;
}

void AssistantState::setServerCheck(const std::string& verdict) {
  std::lock_guard<std::mutex> hold(lock_);
  server_ = verdict;
}

// Returns copies, so the caller reads them without the lock. Each value is text, hence closed as
// "1" or empty.
Snapshot AssistantState::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return Snapshot{{"step", step_},       {"id", id_},
                  {"error", error_},     {"continue", continue_},
                  {"manual", manual_},   {"os", os_},
                  {"remote", remote_},   {"closed", closed_ ? "1" : ""},
                  {"server", server_}};
}

void AssistantState::setStart(const std::string& os, const std::string& manual) {
  std::lock_guard<std::mutex> hold(lock_);
  os_ = os;
  manual_ = manual;
}

void AssistantState::beginPairing(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  step_ = "pairing";
  id_ = id;
  error_.clear();
}

void AssistantState::setPaired(const std::string& remote) {
  std::lock_guard<std::mutex> hold(lock_);
  step_ = "paired";
  remote_ = remote;
}

// The ID and continue link stay as they were; only the step and error change.
void AssistantState::setError(const std::string& error) {
  std::lock_guard<std::mutex> hold(lock_);
  step_ = "error";
  error_ = error;
}

void AssistantState::setReady(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  step_ = "ready";
  id_ = id;
  // Built from the same ID under the same lock, so link and ID agree in every snapshot.
  continue_ = supportURL(id);
  error_.clear();
}

void AssistantState::replaceID(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  id_ = id;
  // An empty link means setReady has not run yet; it stays empty, and the step is untouched either
  // way.
  if (!continue_.empty()) continue_ = supportURL(id);
}

void AssistantState::setInstalled() {
  std::lock_guard<std::mutex> hold(lock_);
  step_ = "installed";
  error_.clear();
}

void AssistantState::setClosed() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
}

}  // namespace zq
