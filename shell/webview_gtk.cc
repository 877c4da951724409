// The web-view seam on Linux: GTK 3 and WebKitGTK 4.1.
//
// Only the UI thread touches GTK and WebKit. Other threads reach it through
// post() (an idle source on the default main context) and through
// send_event(), whose queue the UI thread drains on a timer.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge_host.h"
#include "shell/event_queue.h"
#include "shell/page_router.h"
#include "shell/resources.h"
#include "shell/secret.h"
#include "shell/webview.h"

namespace trovella::shell {

namespace {

// The scheme of the page's origin (bridge_host.h), as GLib wants it.
const std::string kScheme(kPageScheme);
const std::string kEntry(kPageEntry);
// bridge.js looks for a handler of this name.
constexpr char kHandlerName[] = "trovella";

// How long events gather before a batch goes to the page.
constexpr guint kBatchIntervalMs = 16;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

// A reply that the page is waiting for, kept alive until it is answered.
// Dropped unanswered, WebKit settles the page's promise with undefined.
class PendingReply final {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // A call's result goes as its JSON text, parsed by the bridge script: handing
  // WebKit a parsed value costs seconds for a scan of 50,000 folders, a
  // string a few milliseconds.
  void return_text(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void return_null() {
    JSCValue* value = jsc_value_new_null(context_);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void return_error(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkWebView final : public WebView {
 public:
  GtkWebView(const AppSettings& settings, bool automation, std::string secret)
      : settings_(settings),
        automation_(automation),
        secret_(std::move(secret)),
        events_(
            secret_,
            [this](const std::string& script) {
              webkit_web_view_evaluate_javascript(view_, script.data(),
                                                  static_cast<gssize>(script.size()), nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
            },
            [this] { g_timeout_add(kBatchIntervalMs, &GtkWebView::on_events_due, this); }),
        bridge_(secret_, events_, [this](const std::string& title, FolderChosen done) {
          open_folder_dialog(title, std::move(done));
        }) {
    build_context();
    build_view();
    build_window();
  }

  void post(std::function<void()> fn) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool send_event(std::string_view name, std::string_view payload_json) override {
    return events_.push(name, payload_json);
  }

  void set_call_handler(CallHandler handler) override {
    bridge_.set_call_handler(std::move(handler));
  }

  [[noreturn]] void run() override {
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kEntry.c_str());
    gtk_main();
    // Jobs may still be running: returning from main would run static
    // destructors under their feet, and a detached thread cannot be waited
    // for. WebKit already holds the page's local storage in its own
    // processes.
    std::fflush(nullptr);
    _exit(0);
  }

 private:
  void build_context() {
    const GChars data_dir(g_build_filename(g_get_user_data_dir(), settings_.app_id, nullptr));
    const GChars cache_dir(g_build_filename(g_get_user_cache_dir(), settings_.app_id, nullptr));
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, kScheme.c_str(),
                                           &GtkWebView::on_scheme_request, this, nullptr);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkWebView::on_automation),
                       this);
    }

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                           nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::trovella",
                     G_CALLBACK(&GtkWebView::on_script_message), this);
    const std::string source = bridge_script(secret_);
    const std::string pattern = std::string(kPageOrigin) + "*";
    const char* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  void build_view() {
    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_enable_javascript(web_settings, TRUE);

    // is-controlled-by-automation can only be set here, at construction.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, "settings",
        web_settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(web_settings);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebView::on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkWebView::on_create), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWebView::on_context_menu), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebView::on_load_changed), this);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(&GtkWebView::on_scroll), nullptr);
    // Only the driver may close the view; the page cannot close the window.
    if (automation_) g_signal_connect(view_, "close", G_CALLBACK(&GtkWebView::on_close), this);
  }

  void build_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings_.name);
    gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    // The minimum applies to the web view's area, as the inner size does.
    gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.min_width, settings_.min_height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    set_icon();
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWebView::on_key_press), nullptr);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebView::on_destroy), this);
  }

  void set_icon() {
    const std::string_view png = window_icon_png();
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (icon != nullptr) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    // Installed, the themed icon serves the task switcher at other sizes.
    gtk_window_set_default_icon_name(settings_.app_id);
  }

  // --- the bridge ---------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<GtkWebView*>(data)->handle_message(message, reply);
    return TRUE;
  }

  // The message goes to the bridge as JSON; its reply comes back as a string,
  // null or an error.
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    auto pending = std::make_shared<PendingReply>(reply, context);
    GChars json(jsc_value_to_json(message, 0));
    // A value JSON cannot hold leaves an exception behind.
    if (!json) jsc_context_clear_exception(context);
    Answer answer([pending](Reply reply) {
      switch (reply.kind) {
        case Reply::Kind::kValue:
          pending->return_text(reply.text);
          break;
        case Reply::Kind::kNull:
          pending->return_null();
          break;
        case Reply::Kind::kError:
          pending->return_error(reply.text);
          break;
      }
    });
    bridge_.handle(decode_envelope(json ? json.get() : "null"), std::move(answer));
  }

  void open_folder_dialog(const std::string& title, FolderChosen done) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Without a start folder the GTK dialog opens on "Recent", which holds
    // no folders.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    auto* held = new FolderChosen(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
          auto& chosen = *static_cast<FolderChosen*>(data);
          GChars path(response == GTK_RESPONSE_ACCEPT
                          ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))
                          : nullptr);
          chosen(path ? std::optional<std::string>(path.get()) : std::nullopt);
          gtk_native_dialog_destroy(self);
          g_object_unref(self);
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<FolderChosen*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // --- serving the page ---------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const PageResponse page = route_page_request(webkit_uri_scheme_request_get_uri(request));
    if (page.status == 403) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "host refused");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // NUL-terminated copies: the router's views are not.
    const std::string type(page.content_type), reason(page.reason);
    GInputStream* stream = g_memory_input_stream_new_from_data(
        page.body.data(), static_cast<gssize>(page.body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    webkit_uri_scheme_response_set_status(response, page.status, reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The content type alone does not show in the page's response headers;
    // these replace all headers, so they carry it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- what the page and the user may do ---------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Also catches a file dropped on the window, which would otherwise
        // replace the page with the file.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_own_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Keeps only editing entries (cut, copy, paste, spelling...): nothing that
  // reloads, navigates, opens, downloads or inspects.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
          break;
        default:
          drop.push_back(item);
      }
    }
    for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // WebKitGTK has no zoom or reload keys today; swallowing them keeps it so.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_F5) return TRUE;
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    switch (key) {
      case GDK_KEY_r:
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_0:
      case GDK_KEY_KP_Add:
      case GDK_KEY_KP_Subtract:
      case GDK_KEY_KP_0:
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Scripts sent before the commit would run in the outgoing document.
    if (event == WEBKIT_LOAD_STARTED) self->events_.set_ready(false);
    if (event == WEBKIT_LOAD_COMMITTED) self->events_.set_ready(true);
  }

  static gboolean on_events_due(gpointer data) {
    return static_cast<GtkWebView*>(data)->events_.deliver_batch() ? G_SOURCE_CONTINUE
                                                                   : G_SOURCE_REMOVE;
  }

  static void on_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<GtkWebView*>(data)->window_);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    static_cast<GtkWebView*>(data)->events_.close();
    gtk_main_quit();
  }

  // --- automation (WebKitWebDriver) ---------------------------------------

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->settings_.version, "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->settings_.name);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
                       return static_cast<WebKitWebView*>(view);
                     }),
                     self->view_);
  }

  const AppSettings settings_;
  const bool automation_;
  const std::string secret_;
  EventQueue events_;
  BridgeHost bridge_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace

engine::Result<std::unique_ptr<WebView>> create_webview(const AppSettings& settings) {
  using Out = engine::Result<std::unique_ptr<WebView>>;
  // WebKit's driver starts the program with this variable set; nothing else
  // may automate the window.
  const bool automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  // A program started by the driver must not outlive it.
  if (automation) prctl(PR_SET_PDEATHSIG, SIGTERM);

  // The application id names the window class and the Wayland app id, which
  // is how desktops match the window to the installed .desktop file.
  // From the kernel's generator, refused when it fails: GLib's random
  // numbers would fall back to the clock and the process id without a word.
  engine::Result<std::string> secret =
      make_secret([](unsigned char* bytes, std::size_t size) -> std::optional<std::string> {
        std::size_t got = 0;
        while (got < size) {
          const ssize_t n = getrandom(bytes + got, size - got, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return std::string("getrandom: ") + std::strerror(n < 0 ? errno : EIO);
          got += static_cast<std::size_t>(n);
        }
        return std::nullopt;
      });
  if (!secret.ok()) return Out::failure(secret.error());

  g_set_prgname(settings.app_id);
  g_set_application_name(settings.name);
  if (!gtk_init_check(nullptr, nullptr)) {
    return Out::failure("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY works)");
  }
  // Set after initialisation, which otherwise derives a capitalised class.
  gdk_set_program_class(settings.app_id);
  return Out::success(
      std::make_unique<GtkWebView>(settings, automation, std::move(secret.value())));
}

}  // namespace trovella::shell
