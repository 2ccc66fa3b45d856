// The X11-only calls, kept apart: Xlib's macros (Status, None, ...) clash
// with the project's names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace shell {

bool display_is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

guint32 server_time(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
  return GDK_CURRENT_TIME;
}

}  // namespace shell
