// The native window around the web view; the platform folders implement it.
//
// A host is made by its WindowFactory on the thread that will run its loop
// (the window's thread) and is used only there, except dispatch().
//
// What a host must do besides the calls below:
//  - make the window "ZQ Support", client area 600 by 720 device pixels, fixed
//    size without maximise, centred, with the program's icon; developer tools
//    and the default context menu off; keyboard focus into the web view when it
//    is ready and whenever the window becomes active;
//  - keep the web view on the page: refuse every navigation except the loads
//    that setHTML starts, and every request for a new window;
//  - deliver to the message handler the texts the page posts through its channel
//    (WebView2: window.chrome.webview.postMessage; WebKit: the script message
//    handler named "zq", window.webkit.messageHandlers.zq.postMessage), and only
//    those that come from the top-level document that setHTML set, never from a
//    frame or any other document.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "error.h"

namespace zq {

struct HandOver;

class WindowHost {
 public:
  // Destroys the window and drops tasks still queued.
  virtual ~WindowHost() = default;
  // Runs in the top-level document of every page loaded afterwards, before
  // the document's own scripts; scripts run in the order they were added.
  virtual void addInitScript(const std::string& script) = 0;
  // Receives each message the page posts, on the window's thread, in order.
  virtual void setMessageHandler(std::function<void(const std::string&)> handler) = 0;
  // Runs script in the page; scripts run in the order of the calls.
  virtual void evalScript(const std::string& script) = 0;
  // Shows html as a document without an address of its own.
  virtual void setHTML(const std::string& html) = 0;
  // The message loop; returns once terminate() ran or the window was closed.
  virtual void run() = 0;
  // Any thread, while the host lives: queues task onto the window's thread,
  // where queued tasks run inside the loop in the order of queueing.
  virtual void dispatch(std::function<void()> task) = 0;
  // The window's thread only. Ends the loop; calling it again does nothing.
  virtual void terminate() = 0;
};

// Makes the window with its web view ready for bindings and a page, with
// dataDir as the web view's data folder, or nothing at once when no window
// with a web view can be made (no display, no web engine).
using WindowFactory = std::function<std::unique_ptr<WindowHost>(const std::string& dataDir)>;

// Shows page until the window closes; "WebView2 is niet beschikbaar" when no
// window. A typed ID is handed over with handOver.
Error runUI(const WindowFactory& makeWindow, const std::string& page, const HandOver& handOver);

}  // namespace zq
