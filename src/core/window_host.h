// The native window around the web view; the platform folders implement it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "error.h"

namespace zq {

class WindowHost {
 public:
  virtual ~WindowHost() = default;  // destroys the window
  // Runs in every document before the document's own scripts.
  virtual void addInitScript(const std::string& script) = 0;
  // Receives each message the page posts, on the window's thread.
  virtual void setMessageHandler(std::function<void(const std::string&)> handler) = 0;
  virtual void evalScript(const std::string& script) = 0;
  virtual void setHTML(const std::string& html) = 0;
  // The message loop; returns once terminate() ran or the window was closed.
  virtual void run() = 0;
  // Any thread: queues task onto the window's thread.
  virtual void dispatch(std::function<void()> task) = 0;
  // The window's thread only.
  virtual void terminate() = 0;
};

// Makes the 600 by 720 window with its web view, or nothing when none can be made.
using WindowFactory = std::function<std::unique_ptr<WindowHost>(const std::string& dataDir)>;

// Shows page until the window closes; "WebView2 is niet beschikbaar" when no window.
Error runUI(const WindowFactory& makeWindow, const std::string& page);

}  // namespace zq
