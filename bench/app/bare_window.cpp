// bench_bare_window: the bare reference of the window launch benchmark. One
// GTK 3 window with one WebKitGTK 4.1 view that loads a static page from a
// compiled-in brotli table (the app's asset table) over a custom scheme
// registered as the app registers its own; the page posts its marks (when its
// script ran, when it was shown) after its first frame is painted, and this
// program writes "ready" with them on standard error.
// SIGTERM ends it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

#include "app/desktop/assets.hpp"

namespace bench {
const desktop::AssetTable& bare_page_assets();
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const desktop::AssetEntry* e =
      desktop::find_app_asset(bench::bare_page_assets(), webkit_uri_scheme_request_get_path(request));
  auto bytes = e ? desktop::decompress(*e) : base::Result<std::string>(base::Err{"not found"});
  if (!bytes.ok()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), e->mime);
  g_object_unref(stream);
  g_bytes_unref(data);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  // The page's own marks, from the start of its navigation, as the app logs its own.
  g_signal_connect(content, "script-message-received::ready",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result) {
                     char* marks = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::fprintf(stderr, "ready; the page: %s\n", marks ? marks : "");
                     g_free(marks);
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
