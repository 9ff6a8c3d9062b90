// The one progress record. The page learns about the work only from its
// snapshots, so every phase the customer should see is written here.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace zq {

// The status object: always exactly the nine keys below.
using Snapshot = std::map<std::string, std::string>;

class AssistantState {
 public:
  void setStep(const std::string& step);
  // Logs "status: %s" only when the value changes.
  void setRemoteStatus(const std::string& status);
  // The server check's verdict (server_check.h); empty while none was started.
  void setServerCheck(const std::string& verdict);
  Snapshot snapshot() const;

  // Start-up's two writes, before any other task exists.
  void setStart(const std::string& os, const std::string& manual);

  // Compound updates: one lock each, so no snapshot shows half a transition.
  void beginPairing(const std::string& id);   // "pairing", id, error cleared
  void setPaired(const std::string& remote);  // "paired", remote
  void setError(const std::string& error);    // "error", error
  void setReady(const std::string& id);       // "ready", id, continue, error cleared
  // A new ID for the one handed over: id, and continue when the support page carries it.
  void replaceID(const std::string& id);
  // closed: the RustDesk this run started has been ended.
  void setClosed();
  // "installed": an installed RustDesk that cannot take the ID over.
  void setInstalled();

 private:
  mutable std::mutex lock_;
  std::string step_ = "starting";
  std::string id_;
  std::string error_;
  std::string continue_;
  std::string manual_;
  std::string os_;
  std::string remote_;
  bool closed_ = false;
  std::string server_;
};

// The record in services(): the program's for its whole run, a fresh one per test.
AssistantState& state();

}  // namespace zq
