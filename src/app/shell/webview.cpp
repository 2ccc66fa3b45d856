// The webview: the app scheme (the compiled-in page), the asset scheme
// (data-directory images and blobs), the page bridge and the navigation
// rules.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/desktop/actions.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/launch_answers.hpp"
#include "app/shell/internal.hpp"
#include "attachments/commands.hpp"
#include "base/log.hpp"

namespace shell {
namespace {

auto logger() { return base::log::get("quorvel_lib::shell"); }

// Answers a scheme request with one status, one body and the shared headers. It takes over the
// caller's reference on body and drops it at the end, so callers pass a fresh stream and must not
// touch it afterwards. A null body becomes an empty stream of length 0, whatever size says.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* body, gint64 size,
            const char* mime, std::string_view policy, bool cors) {
  GInputStream* stream = body ? body : g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body ? size : 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(policy).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (cors) {
    // The page and the asset scheme have different origins, so the page's scripts can read an
    // asset answer only with this header. serve_asset is the caller that asks for it.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(desktop::kAppOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "X-Content-Type-Options");
  }
  if (mime) soup_message_headers_replace(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  if (mime) webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Compares the host exactly. A URI that does not parse, or one without a host, counts as not
// localhost.
bool host_is_localhost(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  const bool ok = host && std::string_view(host) == "localhost";
  g_uri_unref(parsed);
  return ok;
}

// Declared ahead because serve_app routes to it, while its definition needs the reply helpers
// further down.
void serve_binary_invoke(WebKitURISchemeRequest* request, Shell& shell);

// Can run twice for one request: the entry page is parked while the start-up holds, and the parked
// call comes back in here from the top. Nothing before the hold may therefore answer the request
// or have an effect that must not repeat.
void serve_app(WebKitURISchemeRequest* request, gpointer shell) {
  // Byte calls share the app scheme with the page's files, so their path is taken out before the
  // asset lookup. The host is not checked yet at this point; serve_binary_invoke checks it itself.
  if (std::string_view(webkit_uri_scheme_request_get_path(request)) == desktop::kBinaryInvokePath)
    return serve_binary_invoke(request, *static_cast<Shell*>(shell));
  // A wrong host leaves the entry null, so it gets the same 404 as an unknown path.
  const desktop::AssetEntry* entry =
      host_is_localhost(request) ? desktop::find_app_asset(page_assets(), webkit_uri_scheme_request_get_path(request))
                                 : nullptr;
  if (!entry) return finish(request, 404, "Not Found", nullptr, 0, "text/plain", desktop::kPagePolicy, false);
  // The entry page goes out with its first reads: while the start-up runs,
  // it waits for the commands.
  auto* s = static_cast<Shell*>(shell);
  if (std::string_view(entry->path) == "index.html" && s->holding()) {
    // WebKit's own reference may be gone once this handler returns, so the parked request carries
    // one of its own. The callback drops it after serve_app has answered or has parked the request
    // again with a new reference.
    g_object_ref(request);
    s->when_commands([request, shell] {
      serve_app(request, shell);
      g_object_unref(request);
    });
    return;
  }
  // Unpacked after the hold check, so a parked entry page is not unpacked twice.
  auto bytes = desktop::decompress(*entry);
  if (!bytes.ok()) {
    logger()->error("{}", bytes.error());
    return finish(request, 500, "Internal Server Error", nullptr, 0, "text/plain", desktop::kPagePolicy, false);
  }
  // The entry page carries the first screen's reads, timed as the
  // commands the page would have sent.
  if (std::string_view(entry->path) == "index.html" && s->dispatcher()) {
    const auto began = std::chrono::steady_clock::now();
    // The reads run here and the page waits for them; their whole duration is booked as one
    // command time. Without a dispatcher this block is skipped and the page goes out without
    // answers.
    std::string answers = desktop::gather_launch_answers(*s->dispatcher());
    s->add_command_time(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began));
    *bytes = desktop::with_launch_answers(std::move(*bytes), answers);
  }
  // Measured after the launch answers went in, since they change the length. The size from before
  // would not match the stream.
  const gint64 size = static_cast<gint64>(bytes->size());
  // g_bytes_new copies, so the stream stays valid after the local string is gone. The stream holds
  // its own reference to the copy, which is why data can be released before the answer is sent.
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  finish(request, 200, "OK", stream, size, entry->mime, desktop::kPagePolicy, false);
}

// Three outcomes: Forbidden gives 403 and a log line, a path that is not Ok or does not open gives
// 404, and an open file is streamed with 200.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  using S = desktop::DataAsset::Status;
  // Starts as Forbidden, so a request for another host is refused without its path being resolved
  // at all.
  desktop::DataAsset asset{S::Forbidden, {}};
  if (host_is_localhost(request))
    asset = desktop::resolve_data_asset(shell->data_dir(), webkit_uri_scheme_request_get_path(request));
  if (asset.status == S::Forbidden) {
    logger()->warn("asset request refused: {}", webkit_uri_scheme_request_get_uri(request));
    return finish(request, 403, "Forbidden", nullptr, 0, "text/plain", desktop::kAssetPolicy, true);
  }
  // A status other than Ok is turned into the same kind of error as a failed open, so one check
  // below answers both with 404.
  auto opened = asset.status == S::Ok ? desktop::open_data_asset(asset.path)
                                      : base::Result<desktop::OpenedAsset>(base::Err{"not found"});
  if (!opened.ok()) return finish(request, 404, "Not Found", nullptr, 0, "text/plain", desktop::kAssetPolicy, true);
  // The type comes from the file name, not the content. With the nosniff header from finish,
  // WebKit has to go by this type.
  const std::string mime(desktop::mime_for(asset.path.filename().string()));
  // TRUE hands the descriptor to the stream, which closes it. Closing it here as well could hit a
  // descriptor that has been reused since.
  GInputStream* stream = g_unix_input_stream_new(opened->fd, TRUE);
  finish(request, 200, "OK", stream, static_cast<gint64>(opened->size), mime.c_str(), desktop::kAssetPolicy, true);
}

// ---- The bridge ----

struct PendingReply {
  // An owned reference, released by answer().
  WebKitScriptMessageReply* reply;
  // Also owned. The reply value has to be made in a context, and the reply may come long after the
  // message handler returned.
  JSCContext* context;
};

// Sends the reply and drops both references, so it must run exactly once for each PendingReply: a
// second call would use freed objects, a missing one leaves the page waiting.
void answer(PendingReply p, const std::string& text) {
  JSCValue* value = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

// None when the property is missing or is not a string. Values are not converted: a number 5 gives
// none, not "5", so a message with a wrong type fails the check in on_message.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// ---- Byte arguments: the body of a POST to the app scheme ----

void finish_json(WebKitURISchemeRequest* request, int status, const std::string& text) {
  // Copies the text, so callers may pass a temporary.
  GBytes* data = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  finish(request, status, status == 200 ? "OK" : "Refused", stream, static_cast<gint64>(text.size()),
         "application/json", desktop::kPagePolicy, false);
}

// Runs a complete byte call and takes over the caller's reference on request, which it drops on
// each path once the answer is out. The status is 200 even when the command fails: the error
// travels in the reply text, as it does for calls by message.
void run_byte_request(Shell& shell, WebKitURISchemeRequest* request, ByteRequest call) {
  if (!shell.dispatcher()) {
    finish_json(request, 200, desktop::reply_text(command::Answer(base::Err{"the commands are not ready"})));
    g_object_unref(request);
    return;
  }
  // Moves the arguments out of call but leaves call.cmd, which is still read below.
  command::Payload payload = command::Payload::json(std::move(call.args));
  payload.byte_args = std::move(call.byte_args);
  const bool recheck = desktop::changes_lock_offer(call.cmd);
  Shell* s = &shell;
  shell.dispatcher()->invoke_text(call.cmd, std::move(payload), [s, request, recheck](const command::TextAnswer& a) {
    // The text and the outcome are taken out here, so the step queued for the main loop keeps no
    // reference to the answer.
    std::string text = desktop::reply_text(a);
    const bool ok = a.ok();
    // WebKit and GTK may be used from the main thread only. The lock item is refreshed before the
    // reply goes out, so it is up to date when the page hears of the change.
    on_main([s, request, recheck, ok, text = std::move(text)] {
      if (recheck && ok) s->refresh_lock_item();
      finish_json(request, 200, text);
      g_object_unref(request);
    });
  });
}

// None means that the header is absent; a header that is present but empty gives an empty string.
std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* v = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Picks the status by the wording of the error: "file is too large" gives 413, "bad head" gives
// 400. Rewording the reader's size errors would change the status the page sees. The request's
// reference stays with the caller.
void finish_refused(WebKitURISchemeRequest* request, const std::string& why) {
  const bool too_big = why.rfind("file is ", 0) == 0;
  finish_json(request, too_big ? 413 : 400, desktop::reply_text(command::Answer(base::Err{why})));
}

// The head and the boundary of a call sent whole as a form body; none for
// a request in the head-line form.
std::optional<std::pair<std::string, std::string>> form_call(WebKitURISchemeRequest* request) {
  static constexpr std::string_view kForm = "multipart/form-data; boundary=";
  const auto type = request_header(request, "Content-Type");
  // A plain prefix test, where whatever follows the prefix is the boundary: "multipart/form-data;
  // boundary=abc" gives "abc". Another spelling of the type is read as the head-line form.
  if (!type || type->rfind(kForm, 0) != 0) return std::nullopt;
  const auto escaped = request_header(request, std::string(desktop::kHeadHeader).c_str());
  // The head crosses percent-encoded, since a header cannot carry arbitrary text: "%7B%7D" becomes
  // "{}". The result is a new allocation, or null for a broken escape.
  char* head = escaped ? g_uri_unescape_string(escaped->c_str(), nullptr) : nullptr;
  // No head, or one that does not unescape, is refused as no head at all.
  std::pair<std::string, std::string> out{head ? head : "", type->substr(kForm.size())};
  g_free(head);
  return out;
}

// First decides whether the request comes from the page, then reads the body in one of two forms,
// and hands a complete call to run_byte_request. The read finishes through a callback, so the
// request is kept alive until one of the branches has answered it.
void serve_binary_invoke(WebKitURISchemeRequest* request, Shell& shell) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Null before the view exists or has an address, which makes the check below fail.
  const char* shown = shell.view() ? webkit_web_view_get_uri(shell.view()) : nullptr;
  const auto token = request_header(request, std::string(desktop::kTokenHeader).c_str());
  const auto origin = request_header(request, "Origin");
  // Only the bridge script of the main frame at the app origin knows the
  // token, and a header is what neither a navigation nor a form can send.
  const bool from_page = method && std::string_view(method) == "POST" && host_is_localhost(request) &&
                         webkit_uri_scheme_request_get_web_view(request) == shell.view() && shown &&
                         desktop::is_app_uri(shown) && token && desktop::token_matches(shell.token(), *token) &&
                         (!origin || *origin == desktop::kAppOrigin);
  // The body is looked at only then: a blob body takes this process down
  // inside WebKit (2.50), which is why the bridge sends bytes as arrays.
  GInputStream* body = from_page ? webkit_uri_scheme_request_get_http_body(request) : nullptr;
  // Covers both a request that failed the check and one that passed but has no body.
  if (!body) {
    logger()->warn("byte request refused: not from the app's main frame");
    return finish_json(request, 403, desktop::reply_text(command::Answer(base::Err{"refused"})));
  }
  // This reference belongs to whichever callback runs. run_byte_request takes it over; the other
  // branches drop it themselves.
  WebKitURISchemeRequest* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  Shell* s = &shell;
  if (auto form = form_call(request)) {
    shell.byte_calls().read_form(body, std::move(form->first), std::move(form->second),
                                 [s, held](base::Result<ByteRequest> got) {
                                   // Returns at once because held now belongs to run_byte_request;
                                   // falling through would drop it twice.
                                   if (got.ok()) return run_byte_request(*s, held, std::move(*got));
                                   finish_refused(held, got.error());
                                   g_object_unref(held);
                                 });
    // The body came with a reference for this function. A read that continues after this point has
    // to hold its own.
    g_object_unref(body);
    return;
  }
  // In the head-line form a call may be spread over several requests. A filled result is the
  // complete call and runs; an empty one means the part was taken and more is expected, so the
  // page gets kMoreReply; an error is refused.
  shell.byte_calls().read(body, [s, held](base::Result<std::optional<ByteRequest>> got) {
    if (got.ok() && *got) return run_byte_request(*s, held, std::move(**got));
    if (got.ok()) {
      finish_json(held, 200, std::string(desktop::kMoreReply));
    } else {
      finish_refused(held, got.error());
    }
    g_object_unref(held);
  });
  g_object_unref(body);
}

// Checks the message, then either passes it to the dispatcher or to run_facility. It returns TRUE
// on each path because the answer goes through the reply object, at once or later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  desktop::BridgeRequest req;
  bool well_formed = jsc_value_is_object(message);
  if (well_formed) {
    auto t = string_property(message, "t"), op = string_property(message, "op"), cmd = string_property(message, "cmd"),
         args = string_property(message, "args");
    // All four must be strings, though they may be empty. A facility call therefore has to carry
    // cmd too, even though it is not used for one.
    well_formed = t && op && cmd && args;
    if (well_formed) req = {*t, *op, *cmd, *args};
  }
  const char* uri = shell->view() ? webkit_web_view_get_uri(shell->view()) : nullptr;
  // Only the bridge script of the main frame at the app origin knows the token.
  if (!well_formed || !uri || !desktop::is_app_uri(uri) || !desktop::token_matches(shell->token(), req.token)) {
    logger()->warn("bridge message dropped: not from the app's main frame");
    // Answered as an error, so the page's promise is rejected instead of staying open. No
    // references have been taken yet, so there are none to drop.
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  // Byte arguments come through serve_binary_invoke, never as text here.
  JSCValue* bin = req.op == "invoke" ? jsc_value_object_get_property(message, "bin") : nullptr;
  // An absent property reads as undefined and is fine. Any other value, null included, counts as
  // byte arguments.
  const bool bytes_ok = !bin || jsc_value_is_undefined(bin);
  if (bin) g_object_unref(bin);
  // Both references must outlive this handler, as the answer may come later. From here on each
  // path has to call send exactly once, since answer() is what releases them.
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Copies of this lambda share the same two pointers without adding references, so one call uses
  // them up for all copies.
  auto send = [pending](std::string text) {
    on_main([pending, text = std::move(text)] { answer(pending, text); });
  };
  auto done = [send](const command::Answer& a) { send(desktop::reply_text(a)); };
  if (req.op == "invoke") {
    if (!bytes_ok) {
      // Sent as an ordinary error reply, so the page's call still ends.
      done(base::Err{"byte arguments cross the bridge as the body of a byte request"});
      return TRUE;
    }
    if (!shell->dispatcher()) {
      done(base::Err{"the commands are not ready"});
      return TRUE;
    }
    command::Payload payload = command::Payload::json(req.args);
    const bool recheck = desktop::changes_lock_offer(req.cmd);
    // The time runs from handing over the command to its callback, and leaves out the way back to
    // the main loop and the reply.
    const auto began = std::chrono::steady_clock::now();
    shell->dispatcher()->invoke_text(
        req.cmd, std::move(payload), [send, shell, recheck, began](const command::TextAnswer& a) {
          shell->add_command_time(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began));
          // The refresh touches the tray, so it goes through on_main. It is queued before the
          // reply.
          if (recheck && a.ok()) on_main([shell] { shell->refresh_lock_item(); });
          send(desktop::reply_text(a));
        });
  } else {
    // The op itself names the work here, so cmd is not passed on. run_facility has to call done
    // once, or the page's promise stays open.
    run_facility(*shell, req.op, req.args, done);
  }
  return TRUE;
}

// ---- Navigation ----

void open_externally(const char* uri) {
  GError* err = nullptr;
  // A failed launch is logged and nothing more; the page is not told. The error is tested for null
  // before its message is read.
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    logger()->warn("could not open {}: {}", uri, err ? err->message : "no application");
    g_clear_error(&err);
  }
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. An address is judged
// before loading, and a main-frame response is judged again when it arrives.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
    // Nothing but the page itself is ever a top-level document.
    if (webkit_response_policy_decision_is_main_frame_main_resource(r) && !desktop::is_app_uri(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The page itself and resources within it get the default treatment.
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  switch (desktop::classify_navigation(uri)) {
    case desktop::Navigation::Allow:
      // Leaves the switch for the ignore below, so even an app address does not open a second
      // window.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) break;  // no new windows
      webkit_policy_decision_use(decision);
      return TRUE;
    case desktop::Navigation::Opener: open_externally(uri.c_str()); break;
    // Becomes an action for the shell and, like the opener case, still ends in the ignore below,
    // so the view keeps showing the page.
    case desktop::Navigation::Link: shell->perform({cli::parse_link(uri)}); break;
    case desktop::Navigation::Refuse: logger()->warn("navigation refused: {}", uri); break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The QR scanner's camera and its device listing, for the page itself and
// nothing else: the page loads no frames (frame-src 'none'), so a request
// while the view shows the app origin comes from its main frame. Microphone,
// screen sharing and every other kind of request are refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool at_app = uri && desktop::is_app_uri(uri);
  // Stays false for request kinds not named below, so a new kind is refused until it is added
  // here.
  bool grant = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Camera alone passes. A request for camera and microphone together is refused as a whole,
    // since one request cannot be granted in part.
    grant = at_app && webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    grant = at_app;
  }
  if (grant) {
    webkit_permission_request_allow(request);
  } else {
    logger()->warn("permission request refused: {}", G_OBJECT_TYPE_NAME(request));
    webkit_permission_request_deny(request);
  }
  // The request has been answered either way, so WebKit's default must not run.
  return TRUE;
}

// Keeps the latest press in the shell, in screen coordinates cut to whole pixels (812.7 becomes
// 812). FALSE lets the event go on to the view; TRUE would swallow the click.
gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& p = static_cast<Shell*>(data)->last_press;
  p.valid = true;
  p.button = e->button;
  p.x_root = static_cast<int>(e->x_root);
  p.y_root = static_cast<int>(e->y_root);
  p.time = e->time;
  return FALSE;
}

}  // namespace

// Builds the context, the page script and the settings first, then the view from them. The
// callbacks hold a plain pointer to shell, so it must outlive the view and the context. No page is
// loaded yet, and the new widget's reference is floating until a container takes it.
WebKitWebView* create_webview(Shell& shell, bool automation, bool devtools) {
  const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / std::string(desktop::kAppId);
  // Stored site data goes under the data directory, cached data under the user's cache directory,
  // so clearing the cache leaves the former alone.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (shell.data_dir() / "webview").c_str(), "base-cache-directory",
      (cache / "webview").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {desktop::kAppScheme, desktop::kAssetScheme}) {
    const std::string s(scheme);
    // Makes pages of the scheme secure contexts, without which WebKit offers no camera access.
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    // Lets the page make cross-origin requests to the scheme; the answer's own headers still
    // decide whether it may read the result.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(desktop::kAppScheme).c_str(), serve_app, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(desktop::kAssetScheme).c_str(), serve_asset, &shell,
                                         nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The token reaches the page through this script alone. on_message and serve_binary_invoke
  // compare against the same shell.token(), so it must not change while a page is loaded.
  const std::string script = desktop::bridge_script(resource("bridge.js"), shell.token());
  const std::string origin_pattern = std::string(desktop::kAppOrigin) + "/*";
  const gchar* allow[] = {origin_pattern.c_str(), nullptr};
  // Limited to the top frame at the app origin. Document start puts the bridge in place before the
  // page's own scripts run.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(desktop::kBridgeHandler).c_str(), nullptr);
  // The part after "::" is the handler's name and must match the one registered above, or
  // on_message is not called.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + std::string(desktop::kBridgeHandler)).c_str(),
                   G_CALLBACK(on_message), &shell);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools);
  // Page console lines on standard output help when driving the page.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools || automation);
  // Covers windows opened without a user gesture; on_decide_policy turns down the others.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The QR scanner reads the camera; requests pass on_permission_request.
  webkit_settings_set_enable_media_stream(settings, TRUE);

  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       // A session asks for a view to drive. It gets the existing one, looked up
                       // at that moment, because shell.view() is set only after this function has
                       // returned.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          return static_cast<Shell*>(s)->view();
                                        }),
                                        self);
                     }),
                     &shell);
  }

  // The context and the automation flag can be set only at construction, so they are passed here
  // and not through setters.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  // The context and content manager live as long as the program.
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &shell);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &shell);
  // A page that is gone finishes none of its byte calls.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // Clears at the start of a load, reloads included, and not at its later
                     // stages: by then the new page may have byte calls of its own.
                     if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(self)->byte_calls().clear();
                   }),
                   &shell);
  return view;
}

}  // namespace shell
