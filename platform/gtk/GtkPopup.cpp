// Notice windows of the gtk backend (WindowSpec::popup): a small window in a screen
// corner that stays above the others and never takes the focus from the window the
// user is typing in.
#include "platform/gtk/GtkBackend.h"

namespace platform::gtk {

void ApplyPopupHints(GtkWindow* window) {
  // Hints must be set before the window is mapped; the window manager reads them then.
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_decorated(window, FALSE);
  // Left resizable (it has no frame to resize it by): a window that is not takes its
  // content's natural size and ignores the sizes its host gives while it grows.
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
}

}  // namespace platform::gtk
