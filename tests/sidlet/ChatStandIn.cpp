// A stand-in chat window for the companion's tests: a GTK window of class
// "LexoraChat" with one text field. Usage: sidlet_chat_standin OUT [CLIPBOARD]
// It prints its X11 window id on standard output once shown, writes the field's
// whole text to OUT after every change, and puts CLIPBOARD on the clipboard at start.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

const char* out = nullptr;

void OnChanged(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter begin, end;
  gtk_text_buffer_get_bounds(buffer, &begin, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &begin, &end, FALSE);
  g_file_set_contents(out, text, -1, nullptr);
  g_free(text);
}

gboolean OnMapped(GtkWidget* window, GdkEvent*, gpointer) {
  std::printf("%lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  out = argv[1];
  gdk_set_allowed_backends("x11");
  g_set_prgname("lexorachat");
  gtk_init(&argc, &argv);
  gdk_set_program_class("LexoraChat");  // after gtk_init, which sets its own
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "聊天");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 300);
  gtk_window_move(GTK_WINDOW(window), 200, 150);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(OnChanged), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (argc > 2) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[2], -1);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
