// Inside the window module (see window_module_linux.h).
#include "window_module_linux.h"

#include <gtk/gtk.h>

namespace zq {

namespace {

void showGtkBox(GtkMessageType type, const std::string& caption, const std::string& message) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                          message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Let the destroyed box leave the screen before the caller carries on.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

void showGtkWarningBox(const std::string& caption, const std::string& message) {
  showGtkBox(GTK_MESSAGE_WARNING, caption, message);
}

void showGtkInfoBox(const std::string& caption, const std::string& message) {
  showGtkBox(GTK_MESSAGE_INFO, caption, message);
}

}  // namespace zq
