// The warning box, on a real display (the end-to-end layer runs this under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "message_box_linux.h"

namespace zq {
namespace {

struct BoxSeen {
  bool found = false;
  std::string title, text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool hasOK = false;
};

// Runs inside the box's own loop: looks at the box, then presses OK.
gboolean inspectAndDismiss(gpointer data) {
  auto* seen = static_cast<BoxSeen*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    seen->found = true;
    seen->title = gtk_window_get_title(GTK_WINDOW(w->data));
    gchar* text = nullptr;
    g_object_get(w->data, "text", &text, "message-type", &seen->type, nullptr);
    seen->text = text ? text : "";
    g_free(text);
    seen->hasOK = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
  }
  g_list_free(windows);
  return seen->found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(WarningBoxTest, ShowsAWarningAndReturnsOnlyOnceDismissed) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  BoxSeen seen;
  g_timeout_add(20, inspectAndDismiss, &seen);
  const std::string message = "RustDesk kon niet automatisch worden klaargezet. <b>Op</b> de site";
  showWarningBox("ZQ Support", message);
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.title, "ZQ Support");
  EXPECT_EQ(seen.text, message);  // plain text, not markup
  EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
  EXPECT_TRUE(seen.hasOK);
}

}  // namespace
}  // namespace zq
