// The program's window on Linux: a GTK 3 window whose whole client area is a
// WebKitGTK web view. Built as the window module (window_loader_linux.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "window_module_linux.h"

namespace zq {

namespace {

constexpr char windowTitle[] = "ZQ Support";
constexpr int clientWidth = 600;
constexpr int clientHeight = 720;
// The name the bridge's script posts to: window.webkit.messageHandlers.zq.
constexpr char messageChannel[] = "zq";
// A page set from text has no address of its own.
constexpr char pageURI[] = "about:blank";

// The program's icon: the badge of the logo (two opposite corners rounded)
// with the emblem, drawn at the size asked for.
GdkPixbuf* drawIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size;
  double r = s * 0.27;
  cairo_new_path(cr);
  cairo_move_to(cr, 0, r);
  cairo_arc(cr, r, r, r, M_PI, 1.5 * M_PI);
  cairo_line_to(cr, s, 0);
  cairo_line_to(cr, s, s - r);
  cairo_arc(cr, s - r, s - r, r, 0, 0.5 * M_PI);
  cairo_line_to(cr, 0, s);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xaa / 255.0, 0xaa / 255.0, 0xaa / 255.0);
  cairo_fill(cr);
  cairo_arc(cr, s / 2, s / 2, s * 0.35, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 0x51 / 255.0, 0x4a / 255.0, 0xe2 / 255.0);
  cairo_fill(cr);
  // The Z cut out of the emblem.
  double z = s * 0.36, t = z * 0.24, d = t * 1.35, x = s / 2 - z * 0.31, y = s / 2 - z / 2;
  double zw = z * 0.62;
  const double points[][2] = {{0, 0},  {zw, 0}, {zw, t},    {d, z - t},  {zw, z - t},
                              {zw, z}, {0, z},  {0, z - t}, {zw - d, t}, {0, t}};
  cairo_move_to(cr, x + points[0][0], y + points[0][1]);
  for (const auto& p : points) cairo_line_to(cr, x + p[0], y + p[1]);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xaa / 255.0, 0xaa / 255.0, 0xaa / 255.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return icon;
}

// The web view's own data folder, for its storage and cache.
WebKitWebContext* newContext(const std::string& dataDir) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", dataDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

WebKitSettings* newSettings() {
  WebKitSettings* settings = webkit_settings_new();
  // Software drawing (see makeWindowFactory).
  g_object_set(settings, "enable-developer-extras", FALSE, "hardware-acceleration-policy",
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
               "javascript-can-open-windows-automatically", FALSE,
               "enable-write-console-messages-to-stdout", FALSE, nullptr);
  return settings;
}

// The client area is in device pixels, whatever the display's scale.
int displayScale() {
  int scale = 1;
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
    scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  }
  return scale;
}

void setIcons(GtkWindow* window) {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128}) icons = g_list_append(icons, drawIcon(size));
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(const std::string& dataDir) {
    makeView(dataDir);
    makeWindow();
    loop_ = g_main_loop_new(nullptr, FALSE);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  ~GtkWindowHost() override {
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      if (idleSource_ != 0) g_source_remove(idleSource_);
      idleSource_ = 0;
      queue_.clear();
    }
    if (window_ != nullptr) gtk_widget_destroy(window_);
    // Let GTK take the window off the screen before the caller goes on.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_object_unref(content_);
    g_main_loop_unref(loop_);
  }

  GtkWindowHost(const GtkWindowHost&) = delete;
  GtkWindowHost& operator=(const GtkWindowHost&) = delete;

  void addInitScript(const std::string& script) override {
    WebKitUserScript* user =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user);
    webkit_user_script_unref(user);
  }

  void setMessageHandler(std::function<void(const std::string&)> handler) override {
    onMessage_ = std::move(handler);
  }

  void evalScript(const std::string& script) override {
    if (window_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void setHTML(const std::string& html) override {
    if (window_ == nullptr) return;
    ++ownLoads_;
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
  }

  void run() override {
    if (window_ == nullptr || ended_) return;
    g_main_loop_run(loop_);
  }

  void dispatch(std::function<void()> task) override {
    std::lock_guard<std::mutex> hold(queueLock_);
    queue_.push_back(std::move(task));
    if (idleSource_ == 0) {
      idleSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, this, nullptr);
    }
  }

  void terminate() override {
    ended_ = true;
    g_main_loop_quit(loop_);
  }

 private:
  void makeView(const std::string& dataDir) {
    WebKitWebContext* context = newContext(dataDir);
    WebKitSettings* settings = newSettings();
    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, (std::string("script-message-received::") + messageChannel).c_str(),
                     G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, messageChannel);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content_, "settings", settings,
                                         nullptr));
    g_object_unref(context);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  }

  void makeWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), windowTitle);
    int scale = displayScale();
    gtk_widget_set_size_request(GTK_WIDGET(view_), clientWidth / scale, clientHeight / scale);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    setIcons(GTK_WINDOW(window_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
  }

  static gboolean runQueued(gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> hold(host->queueLock_);
      tasks.swap(host->queue_);
      host->idleSource_ = 0;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    if (!host->onMessage_ || host->window_ == nullptr) return;
    // Only the document we set ever runs in the view: navigation elsewhere is
    // refused, and the page's own policy lets only its own script run.
    const char* uri = webkit_web_view_get_uri(host->view_);
    if (uri == nullptr || std::strcmp(uri, pageURI) != 0) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text != nullptr ? text : "");
    g_free(text);
    host->onMessage_(message);
  }

  // The view never leaves the page: only the loads setHTML started may go on.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (host->ownLoads_ > 0 && uri != nullptr && std::strcmp(uri, pageURI) == 0) {
        --host->ownLoads_;
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  static void onActiveChanged(GtkWindow* window, GParamSpec*, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    if (gtk_window_is_active(window) && host->window_ != nullptr) {
      gtk_widget_grab_focus(GTK_WIDGET(host->view_));
    }
  }

  // The close button (or the window manager) destroyed the window.
  static void onDestroy(GtkWidget*, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    host->window_ = nullptr;
    host->terminate();
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_
  WebKitUserContentManager* content_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::function<void(const std::string&)> onMessage_;
  int ownLoads_ = 0;
  bool ended_ = false;

  std::mutex queueLock_;
  std::vector<std::function<void()>> queue_;
  guint idleSource_ = 0;
};

}  // namespace

}  // namespace zq

extern "C" __attribute__((visibility("default"))) const zq::WindowModule* zqWindowModule() {
  static const zq::WindowModule module{
      [] { return gtk_init_check(nullptr, nullptr) != FALSE; },
      [](const std::string& dataDir) -> std::unique_ptr<zq::WindowHost> {
        return std::make_unique<zq::GtkWindowHost>(dataDir);
      },
      zq::showGtkWarningBox,
      zq::showGtkInfoBox,
  };
  return &module;
}
