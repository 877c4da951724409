// The web-view seam on Windows: a Win32 window hosting Microsoft Edge WebView2.
//
// Everything runs on the UI thread, the thread that called create_webview,
// in a single-threaded apartment as WebView2 requires. Other threads reach it
// by posting to the window: post() and the event queue's schedule. Nothing of
// WebView2 exists before run(): its creation is asynchronous and needs the
// message loop.
#include "shell/webview_win.h"

#include <bcrypt.h>
#include <shlwapi.h>

#include <cstdio>
#include <vector>

#include "engine/platform/fs.h"
#include "shell/dialogs_win.h"
#include "shell/page_router.h"
#include "shell/resources.h"
#include "shell/secret.h"
#include "shell/webview2_rules.h"
#include "shell/webview_win_internal.h"

namespace trovella::shell::win {

namespace {

constexpr wchar_t kWindowClass[] = L"com.trovella.app";
constexpr UINT_PTR kEventsTimer = 1;
// The wait before making the environment or controller again (retry_creation).
constexpr UINT_PTR kCreationRetryTimer = 2;
// How long events gather before a batch goes to the page.
constexpr UINT kBatchIntervalMs = 16;
// A WebErrorStatus by its name in the SDK, for the user to quote.
std::string web_error_text(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  static constexpr const char* kNames[] = {
      "UNKNOWN",
      "CERTIFICATE_COMMON_NAME_IS_INCORRECT",
      "CERTIFICATE_EXPIRED",
      "CLIENT_CERTIFICATE_CONTAINS_ERRORS",
      "CERTIFICATE_REVOKED",
      "CERTIFICATE_IS_INVALID",
      "SERVER_UNREACHABLE",
      "TIMEOUT",
      "ERROR_HTTP_INVALID_SERVER_RESPONSE",
      "CONNECTION_ABORTED",
      "CONNECTION_RESET",
      "DISCONNECTED",
      "CANNOT_CONNECT",
      "HOST_NAME_NOT_RESOLVED",
      "OPERATION_CANCELED",
      "REDIRECT_FAILED",
      "UNEXPECTED_ERROR",
      "VALID_AUTHENTICATION_CREDENTIALS_REQUIRED",
      "VALID_PROXY_AUTHENTICATION_REQUIRED",
  };
  const auto n = static_cast<std::size_t>(status);
  const std::string name = n < std::size(kNames) ? kNames[n] : "unknown";
  return "WebErrorStatus " + std::to_string(n) + " (" + name + ")";
}

}  // namespace

SystemCalls SystemCalls::real() {
  return SystemCalls{
      .work_area =
          [](HWND window) {
            MONITORINFO info{};
            info.cbSize = sizeof(info);
            const HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
            if (!GetMonitorInfoW(monitor, &info)) {
              return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
            }
            return info.rcWork;
          },
      .taskbar =
          [] {
            ComPtr<ITaskbarList3> taskbar;
            if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_ITaskbarList3,
                                        reinterpret_cast<void**>(taskbar.put()))) ||
                !taskbar || FAILED(taskbar->HrInit())) {
              taskbar.reset();
            }
            return taskbar;
          },
      .random = [](unsigned char* bytes, std::size_t size) -> std::optional<std::string> {
        const NTSTATUS status = BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status >= 0) return std::nullopt;
        char text[64];
        std::snprintf(text, sizeof(text), "BCryptGenRandom failed (NTSTATUS 0x%08lX)",
                      static_cast<unsigned long>(status));
        return std::string(text);
      },
      .message_box = [](HWND owner, const std::wstring& text,
                        UINT type) { return MessageBoxW(owner, text.c_str(), L"Trovella", type); },
      .post_message = [](HWND window, UINT message, WPARAM wparam,
                         LPARAM lparam) { return PostMessageW(window, message, wparam, lparam); },
  };
}

Win32WebView::Win32WebView(const AppSettings& settings, WebView2Api api,
                           std::wstring user_data_folder, SystemCalls system, std::string secret)
    : settings_(settings),
      api_(std::move(api)),
      user_data_folder_(std::move(user_data_folder)),
      system_(std::move(system)),
      secret_(std::move(secret)),
      events_(
          secret_, [this](const std::string& message) { post_json(message); },
          [this] { PostMessageW(hwnd_, kEventsDueMessage, 0, 0); }, EventQueue::Form::kWebMessage),
      bridge_(secret_, events_,
              [this](const std::string& title, FolderChosen done) {
                // A modal dialog inside a WebView2 event handler would hang it: shown
                // once the handler has returned.
                // Through post(): a message of its own that could not be
                // posted would leave the call unanswered.
                picks_.emplace_back(title, std::move(done));
                post([this] { pick_folders(); });
              }),
      report_failure_(&show_failure),
      // Sent when the taskbar has made the window's button (again, after
      // Explorer restarted): only then does the button take progress.
      taskbar_button_created_(RegisterWindowMessageW(L"TaskbarButtonCreated")) {}

engine::Result<std::unique_ptr<Win32WebView>> Win32WebView::create(const AppSettings& settings,
                                                                   WebView2Api api,
                                                                   std::wstring user_data_folder,
                                                                   SystemCalls system) {
  using Out = engine::Result<std::unique_ptr<Win32WebView>>;
  engine::Result<std::string> secret = make_secret(system.random);
  if (!secret.ok()) return Out::failure(secret.error());
  std::unique_ptr<Win32WebView> view(
      new Win32WebView(settings, std::move(api), std::move(user_data_folder), std::move(system),
                       std::move(secret.value())));

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &Win32WebView::window_proc;
  window_class.hInstance = instance;
  // The program's icon group (IDI_APPLICATION's number in its resources).
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Out::failure("cannot register the window class: " + system_message(GetLastError()));
  }

  // The inner size is in logical pixels; the window is placed by the system.
  const SIZE size = window_size(settings.width, settings.height, GetDpiForSystem());
  HWND hwnd = CreateWindowExW(0, kWindowClass, trovella::platform::to_native(settings.name).c_str(),
                              WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy,
                              nullptr, nullptr, instance, view.get());
  if (hwnd == nullptr) {
    return Out::failure("cannot create the window: " + system_message(GetLastError()));
  }
  // The button's message comes from Explorer, which may run at another
  // integrity level than the program.
  if (view->taskbar_button_created_ != 0) {
    ChangeWindowMessageFilterEx(hwnd, view->taskbar_button_created_, MSGFLT_ALLOW, nullptr);
  }
  view->fit_to_work_area();
  return Out::success(std::move(view));
}

Win32WebView::~Win32WebView() {
  if (hwnd_ != nullptr && !closed_) DestroyWindow(hwnd_);
}

void Win32WebView::post(std::function<void()> fn) {
  std::lock_guard lock(posted_mutex_);
  // The window is gone: `fn` never runs, and goes as this returns.
  if (posts_closed_) return;
  posted_.push_back(std::move(fn));
  // A message each would fill the thread's queue (10,000 at most), and one
  // that cannot be posted would take its function, and a call's answer, with
  // it. One wake-up drains them all; if it cannot be posted now, the next
  // post tries again.
  if (!wake_posted_) wake_posted_ = system_.post_message(hwnd_, kPostedMessage, 0, 0) != FALSE;
}

void Win32WebView::pick_folders() {
  auto picks = std::move(picks_);
  picks_.clear();
  for (auto& [title, done] : picks) done(pick_folder(hwnd_, title));
  // The picker took the keyboard; the page gets it back.
  if (!picks.empty()) focus_page();
}

void Win32WebView::run_posted() {
  std::size_t count = 0;
  {
    std::lock_guard lock(posted_mutex_);
    // This wake-up has left the thread's queue: the next post sends another,
    // which a modal loop inside one of these (a message box) then runs.
    wake_posted_ = false;
    count = posted_.size();
  }
  // Only those queued so far, so that a flood of posts lets the loop turn.
  for (; count > 0 && !closed_; --count) {
    std::function<void()> fn;
    {
      std::lock_guard lock(posted_mutex_);
      // Run meanwhile by a nested loop, in order.
      if (posted_.empty()) break;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
  std::lock_guard lock(posted_mutex_);
  // The rest wait for a wake-up, which a poster may have failed to post.
  if (!posted_.empty() && !wake_posted_ && !posts_closed_) {
    wake_posted_ = system_.post_message(hwnd_, kPostedMessage, 0, 0) != FALSE;
  }
}

bool Win32WebView::send_event(std::string_view name, std::string_view payload_json) {
  // The button follows what the page is sent.
  taskbar_.event(name, payload_json);
  return events_.push(name, payload_json);
}

void Win32WebView::set_call_handler(CallHandler handler) {
  bridge_.set_call_handler(std::move(handler));
}

void Win32WebView::run() {
  start();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Jobs may still be running: returning from main would run static
  // destructors under their feet, and a detached thread cannot be waited
  // for. The browser process writes the page's local storage out itself.
  std::fflush(nullptr);
  _exit(failure_.empty() ? 0 : 1);
}

void Win32WebView::set_failure_report(std::function<void(HRESULT, const std::string&)> report) {
  report_failure_ = std::move(report);
}

bool Win32WebView::start() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  return create_environment();
}

bool Win32WebView::retry_creation(bool controller) {
  if (closed_ || ++creation_failures_ >= kCreationAttempts) return false;
  retry_controller_ = controller;
  SetTimer(hwnd_, kCreationRetryTimer, creation_retry_delay_ms(creation_failures_), nullptr);
  return true;
}

bool Win32WebView::create_environment() {
  auto options = make_environment_options();
  auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT result, ICoreWebView2Environment* environment) {
        return on_environment(result, environment);
      });
  const HRESULT result =
      api_.create_environment(user_data_folder_.c_str(), options.get(), done.get());
  if (busy_at_creation(result) && retry_creation(false)) return true;
  if (FAILED(result) || busy_at_creation(result)) {
    fail("the WebView2 environment cannot be created", result);
    return false;
  }
  return true;
}

HRESULT Win32WebView::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (closed_) return S_OK;
  if (FAILED(result) || environment == nullptr) {
    if (busy_at_creation(result) && retry_creation(false)) return S_OK;
    fail("the WebView2 environment cannot be created",
         FAILED(result) || busy_at_creation(result) ? result : E_POINTER);
    return S_OK;
  }
  environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
  creation_failures_ = 0;
  create_controller();
  return S_OK;
}

void Win32WebView::create_controller() {
  auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT result, ICoreWebView2Controller* controller) {
        return on_controller(result, controller);
      });
  const HRESULT result = environment_->CreateCoreWebView2Controller(hwnd_, done.get());
  if (busy_at_creation(result) && retry_creation(true)) return;
  if (FAILED(result) || busy_at_creation(result)) {
    fail("the WebView2 controller cannot be created", result);
  }
}

HRESULT Win32WebView::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (closed_) {
    if (controller != nullptr) controller->Close();
    return S_OK;
  }
  if (FAILED(result) || controller == nullptr) {
    if (busy_at_creation(result) && retry_creation(true)) return S_OK;
    fail("the WebView2 controller cannot be created",
         FAILED(result) || busy_at_creation(result) ? result : E_POINTER);
    return S_OK;
  }
  creation_failures_ = 0;
  controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
  result = controller_->get_CoreWebView2(webview_.put());
  if (FAILED(result) || !webview_) {
    fail("the web view cannot be had from its controller", FAILED(result) ? result : E_POINTER);
    return S_OK;
  }
  configure_settings();
  add_handlers();
  resize();
  // Made while minimised: hidden until restored.
  if (minimized_) controller_->put_IsVisible(FALSE);
  focus_page();

  // Every request of the page's scheme, on any host, comes to us.
  const std::wstring filter = trovella::platform::to_native(kPageScheme) + L"://*";
  result = webview_->AddWebResourceRequestedFilter(filter.c_str(),
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(result)) {
    fail("the page's requests cannot be served", result);
    return S_OK;
  }
  // The page is loaded only once the bridge is sure to be in it.
  auto injected = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [this](HRESULT result, LPCWSTR) -> HRESULT {
        if (closed_) return S_OK;
        if (FAILED(result)) {
          fail("the bridge script cannot be added", result);
          return S_OK;
        }
        result = webview_->Navigate(trovella::platform::to_native(kPageEntry).c_str());
        if (FAILED(result)) fail("the page cannot be loaded", result);
        return S_OK;
      });
  result = webview_->AddScriptToExecuteOnDocumentCreated(
      trovella::platform::to_native(bridge_script(secret_)).c_str(), injected.get());
  if (FAILED(result)) fail("the bridge script cannot be added", result);
  return S_OK;
}

void Win32WebView::configure_settings() {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(webview_->get_Settings(settings.put())) || !settings) return;
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  // alert and confirm as the system's own boxes; the page uses neither.
  settings->put_AreDefaultScriptDialogsEnabled(TRUE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  // Ctrl + wheel and Ctrl +/-: the page is laid out for one size.
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsBuiltInErrorPageEnabled(TRUE);
  if (auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
    // F5, Ctrl+R, Ctrl+F, Ctrl+P and the like; editing keys keep working.
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  if (auto s5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
    s5->put_IsPinchZoomEnabled(FALSE);
  }
  if (auto s6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
    s6->put_IsSwipeNavigationEnabled(FALSE);
  }
}

void Win32WebView::add_handlers() {
  EventRegistrationToken token{};
  webview_->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            on_web_resource(args);
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            on_navigation(args);
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            on_navigation_completed(args);
            return S_OK;
          })
          .get(),
      &token);
  // A process of the runtime gone: acted on from the loop, not inside the
  // runtime's call.
  webview_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (SUCCEEDED(args->get_ProcessFailedKind(&kind))) {
              post([this, kind] { on_process_failed(kind); });
            }
            return S_OK;
          })
          .get(),
      &token);
  // The new document has committed: scripts run in it, never in the
  // outgoing one, and answers go only to its own calls.
  webview_->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandler>(
                                   IID_ICoreWebView2ContentLoadingEventHandler,
                                   [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                     ++document_;
                                     events_.set_ready(true);
                                     return S_OK;
                                   })
                                   .get(),
                               &token);
  // No window other than ours: window.open gets null.
  webview_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  if (auto menus = webview_.query<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
    menus->add_ContextMenuRequested(
        make_handler<ICoreWebView2ContextMenuRequestedEventHandler>(
            IID_ICoreWebView2ContextMenuRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
              trim_context_menu(args);
              return S_OK;
            })
            .get(),
        &token);
  }
  webview_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(args);
            return S_OK;
          })
          .get(),
      &token);
}

void Win32WebView::on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) {
    return;
  }
  const PageResponse page = route_page_request(trovella::platform::to_text_lossy(uri.view()));
  auto stream = ComPtr<IStream>::adopt(SHCreateMemStream(
      reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size())));
  const std::wstring headers = L"Content-Type: " + trovella::platform::to_native(page.content_type);
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(
          stream.get(), page.status, trovella::platform::to_native(page.reason).c_str(),
          headers.c_str(), response.put()))) {
    args->put_Response(response.get());
  }
}

void Win32WebView::on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  CoString uri;
  // Also stops a file dropped on the window from replacing the page.
  if (FAILED(args->get_Uri(uri.put())) ||
      !is_page_uri(trovella::platform::to_text_lossy(uri.view()))) {
    args->put_Cancel(TRUE);
    return;
  }
  events_.set_ready(false);
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id))) page_navigation_ = id;
}

void Win32WebView::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  UINT64 id = 0;
  BOOL success = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  // Only our page's own loads: the ones refused above end as cancelled.
  if (FAILED(args->get_NavigationId(&id)) || page_navigation_ != id) return;
  page_navigation_.reset();
  if (FAILED(args->get_IsSuccess(&success))) return;
  if (success) {
    // The page runs again: a later end of the browser process is a new one.
    recreations_ = 0;
    return;
  }
  args->get_WebErrorStatus(&status);
  // Replaced by a newer load of the page (a reload): that one is told.
  if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return;
  fail_text("the page cannot be loaded: " + web_error_text(status), E_FAIL);
}

void Win32WebView::on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (closed_ || !webview_) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // The runtime shows its error page in a new renderer: our page again.
      webview_->Reload();
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: {
      // Reported again every few seconds while it lasts; a reload forgets
      // the list shown, so the user decides, once at a time.
      if (asking_) return;
      asking_ = true;
      const int answer = system_.message_box(
          hwnd_,
          L"Trovella's window is not responding.\n\nReload it? The list shown is lost; a cleanup "
          L"already under way goes on.",
          MB_ICONWARNING | MB_YESNO);
      asking_ = false;
      if (answer == IDYES && webview_ && !closed_) webview_->Reload();
      return;
    }
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The web view is closed for good: made anew from the same
      // environment, which starts another browser process. Over and over
      // means it cannot run here: said so, and the program ends.
      if (++recreations_ > kMaxRecreations) {
        fail_text("the WebView2 browser process keeps ending", E_FAIL);
        return;
      }
      events_.set_ready(false);
      page_navigation_.reset();
      ++document_;
      webview_.reset();
      controller_.reset();
      create_controller();
      return;
    default:
      // Subframes (the page has none), the GPU and helper processes: the
      // runtime makes them again by itself.
      return;
  }
}

void Win32WebView::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString source;
  CoString json;
  // Only our page's top document: the bridge script is in every document.
  if (FAILED(args->get_Source(source.put())) ||
      !is_page_uri(trovella::platform::to_text_lossy(source.view())))
    return;
  if (FAILED(args->get_WebMessageAsJson(json.put()))) return;
  const Envelope message = decode_envelope(trovella::platform::to_text_lossy(json.view()));
  // Without an id no answer can find its call.
  if (!message.id) return;
  const std::int64_t id = *message.id;
  // A job's answer ends its progress on the taskbar button.
  const bool job = message.kind == "call" && message.secret == secret_;
  Answer answer([this, id, job, document = document_, command = message.command](Reply reply) {
    // The document that called has been replaced while its job ran: the
    // call went with it, and its id may be a call of the new one by now.
    if (document == document_) post_json(reply_message_json(id, reply));
    if (!job) return;
    taskbar_.answered(command, reply.kind == Reply::Kind::kValue, reply.text);
    update_taskbar();
  });
  bridge_.handle(message, std::move(answer));
}

void Win32WebView::post_json(const std::string& json) {
  if (webview_ && !closed_)
    webview_->PostWebMessageAsJson(trovella::platform::to_native(json).c_str());
}

void Win32WebView::fail(const std::string& why, HRESULT result) {
  fail_text(why + " (" + hresult_text(result) + ")", result);
}

void Win32WebView::fail_text(std::string text, HRESULT result) {
  if (!failure_.empty() || closed_) return;
  failure_ = std::move(text);
  failure_result_ = result;
  // Often inside a handler of the runtime, which must not wait for a box or
  // see its window destroyed: shown and closed from the loop.
  post([this] {
    if (closed_) return;
    report_failure_(failure_result_, failure_);
    if (!closed_) DestroyWindow(hwnd_);
  });
}

void Win32WebView::resize() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(hwnd_, &bounds);
  controller_->put_Bounds(bounds);
}

void Win32WebView::focus_page() {
  if (controller_ && !closed_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void Win32WebView::update_taskbar() {
  if (!taskbar_button_ || closed_) return;
  const std::optional<TaskbarState> state = taskbar_.take();
  if (!state) return;
  switch (state->kind) {
    case TaskbarState::Kind::kNone:
      taskbar_button_->SetProgressState(hwnd_, TBPF_NOPROGRESS);
      break;
    case TaskbarState::Kind::kIndeterminate:
      taskbar_button_->SetProgressState(hwnd_, TBPF_INDETERMINATE);
      break;
    case TaskbarState::Kind::kNormal:
      taskbar_button_->SetProgressState(hwnd_, TBPF_NORMAL);
      taskbar_button_->SetProgressValue(hwnd_, state->done, state->total);
      break;
    case TaskbarState::Kind::kError:
      taskbar_button_->SetProgressValue(hwnd_, state->done, state->total);
      taskbar_button_->SetProgressState(hwnd_, TBPF_ERROR);
      break;
  }
}

void Win32WebView::destroy() {
  closed_ = true;
  events_.close();
  {
    // What is still queued never runs, and goes here, on the UI thread.
    std::deque<std::function<void()>> unrun;
    {
      std::lock_guard lock(posted_mutex_);
      posts_closed_ = true;
      unrun.swap(posted_);
    }
  }
  KillTimer(hwnd_, kEventsTimer);
  // The browser process writes local storage out as the controller closes.
  if (controller_) controller_->Close();
  PostQuitMessage(0);
}

LRESULT CALLBACK Win32WebView::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* view =
        static_cast<Win32WebView*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    view->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
  }
  auto* view = reinterpret_cast<Win32WebView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (view == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return view->handle(message, wparam, lparam);
}

LRESULT Win32WebView::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_button_created_ && message != 0) {
    taskbar_button_ = system_.taskbar();
    taskbar_.forget_shown();
    update_taskbar();
    return 0;
  }
  switch (message) {
    case WM_SIZE:
      // Minimised, the web view stops drawing; restored, it shows again.
      if (wparam == SIZE_MINIMIZED) {
        if (!minimized_ && controller_) controller_->put_IsVisible(FALSE);
        minimized_ = true;
        return 0;
      }
      if (minimized_ && controller_) controller_->put_IsVisible(TRUE);
      minimized_ = false;
      resize();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Where its pop-ups and the screen reader's rectangles go.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return DefWindowProcW(hwnd_, message, wparam, lparam);
    case WM_ACTIVATE: {
      // The keyboard goes to the page whenever the window becomes active
      // (Alt+Tab, a click on its frame, restored), not to the frame.
      const LRESULT result = DefWindowProcW(hwnd_, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0) {
        focus_page();
        taskbar_.activated();
        update_taskbar();
      }
      return result;
    }
    case WM_SETFOCUS:
      focus_page();
      return 0;
    case WM_GETMINMAXINFO: {
      // The minimum applies to the inner size, in logical pixels.
      const SIZE least =
          window_size(settings_.min_width, settings_.min_height, GetDpiForWindow(hwnd_));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = POINT{least.cx, least.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kEventsDueMessage:
      // A timer can only be set on the window's own thread.
      if (!timer_ && !closed_) timer_ = SetTimer(hwnd_, kEventsTimer, kBatchIntervalMs, nullptr);
      return 0;
    case WM_TIMER:
      if (wparam == kCreationRetryTimer) {
        KillTimer(hwnd_, kCreationRetryTimer);
        if (closed_) return 0;
        if (retry_controller_) {
          create_controller();
        } else {
          create_environment();
        }
        return 0;
      }
      if (wparam == kEventsTimer) {
        if (!events_.deliver_batch()) {
          KillTimer(hwnd_, kEventsTimer);
          timer_ = false;
        }
        update_taskbar();
      }
      return 0;
    case kPostedMessage:
      run_posted();
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd_);
      return 0;
    case WM_ENDSESSION:
      // Shutdown, or an installer's Restart Manager closing the program to
      // replace its files: as if the user had closed the window.
      if (wparam) DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      destroy();
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      return DefWindowProcW(hwnd_, message, wparam, lparam);
    default:
      return DefWindowProcW(hwnd_, message, wparam, lparam);
  }
}

}  // namespace trovella::shell::win
