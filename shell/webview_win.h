// The web-view seam on Windows: a Win32 window hosting Microsoft Edge
// WebView2. Declared here, rather than only inside webview_win.cc, so that
// tests can drive the backend against fakes of WebView2's objects, handed in
// through WebView2Api in place of the loader's functions. Windows only.
#pragma once

#include <windows.h>
// clang-format off
#include <WebView2.h>
#include <shobjidl.h>
// clang-format on

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/result.h"
#include "shell/bridge_host.h"
#include "shell/com_win.h"
#include "shell/event_queue.h"
#include "shell/taskbar_progress.h"
#include "shell/webview.h"

namespace trovella::shell::win {

// The functions of WebView2Loader.dll the backend calls.
struct WebView2Api {
  // GetAvailableCoreWebView2BrowserVersionString(nullptr, version).
  std::function<HRESULT(LPWSTR* version)> browser_version;
  // CreateCoreWebView2EnvironmentWithOptions(nullptr, folder, options, done).
  std::function<HRESULT(PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>
      create_environment;
};

// The calls to the system whose answers a test must choose (a monitor's work
// area, the taskbar, the random source) or must see without a person (the
// boxes the window asks with). real() makes the system's own.
struct SystemCalls {
  // The work area, in physical pixels, of the monitor that shows `window`.
  std::function<RECT(HWND window)> work_area;
  // The taskbar's progress interface, once the window's button exists;
  // empty where there is none.
  std::function<ComPtr<ITaskbarList3>()> taskbar;
  // Fills the bytes with random ones: nullopt, or why it could not.
  std::function<std::optional<std::string>(unsigned char* bytes, std::size_t size)> random;
  // MessageBoxW.
  std::function<int(HWND owner, const std::wstring& text, UINT type)> message_box;
  // PostMessageW, for post()'s wake-up: it fails when the thread's message
  // queue is full.
  std::function<BOOL(HWND window, UINT message, WPARAM wparam, LPARAM lparam)> post_message;

  [[nodiscard]] static SystemCalls real();
};

// Loads WebView2Loader.dll from the program's own folder (never the current
// one) at run time, so that a missing loader ends in a dialog saying so
// rather than in a crash at start. Fails with a description.
[[nodiscard]] engine::Result<WebView2Api> load_webview2_api();

// The installed runtime's version if it can show the page (custom schemes,
// 110 or newer); otherwise why not.
[[nodiscard]] engine::Result<std::string> usable_runtime(const WebView2Api& api);

// The window messages the backend posts to itself. Whatever a WebView2
// handler must not do inside the runtime's call (a modal box, the picker,
// closing the window) goes through post() and is done from the loop.
inline constexpr UINT kEventsDueMessage = WM_APP + 1;  // start the batch timer
inline constexpr UINT kPostedMessage = WM_APP + 2;     // run what post() queued

// How many times the web view is made anew after its browser process ended
// before the program gives up and says so.
inline constexpr int kMaxRecreations = 3;

class Win32WebView final : public WebView {
 public:
  // Registers the window class and creates the window, hidden: its inner
  // size the settings' wherever the monitor's work area has room for it,
  // else as large as fits (never below the minimum), placed by the system.
  // Fails when the bridge's secret cannot be made. The calling thread must
  // be in a single-threaded apartment; it becomes the UI thread.
  static engine::Result<std::unique_ptr<Win32WebView>> create(
      const AppSettings& settings, WebView2Api api, std::wstring user_data_folder,
      SystemCalls system = SystemCalls::real());
  ~Win32WebView() override;

  void post(std::function<void()> fn) override;
  bool send_event(std::string_view name, std::string_view payload_json) override;
  void set_call_handler(CallHandler handler) override;
  [[noreturn]] void run() override;

  // What run() does before its loop: shows the window and starts creating
  // the environment, the controller and the web view, which go on as the
  // loop turns. False when the creation could not start (the reason in
  // failure()).
  bool start();
  HWND window() const { return hwnd_; }
  // Why the web view could not be made, once that is known; empty until then.
  const std::string& failure() const { return failure_; }
  // Whether the window has been destroyed (closing it ends the loop).
  bool closed() const { return closed_; }
  // How a failure to make or keep the web view is shown before the window
  // closes, from the message loop: by default the missing-runtime dialog or
  // an error box. Tests record it.
  void set_failure_report(std::function<void(HRESULT, const std::string&)> report);

 private:
  Win32WebView(const AppSettings& settings, WebView2Api api, std::wstring user_data_folder,
               SystemCalls system, std::string secret);
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  // Asks for the environment; false when that failed for good.
  bool create_environment();
  // After a failure that a wait may mend (busy_at_creation), the attempt
  // again from the loop after its wait; false once the attempts are spent.
  bool retry_creation(bool controller);
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  void create_controller();
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void configure_settings();
  void add_handlers();
  void on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void post_json(const std::string& json);
  void run_posted();
  // The folder pickers the page asked for, shown one after another.
  void pick_folders();
  void fail(const std::string& why, HRESULT result);
  void fail_text(std::string text, HRESULT result);
  void resize();
  void focus_page();
  void update_taskbar();
  void fit_to_work_area();
  void destroy();

  const AppSettings settings_;
  const WebView2Api api_;
  const std::wstring user_data_folder_;
  const SystemCalls system_;
  const std::string secret_;
  EventQueue events_;
  BridgeHost bridge_;
  HWND hwnd_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // Folder picks asked for inside an event handler, shown once it returned.
  std::vector<std::pair<std::string, FolderChosen>> picks_;
  std::function<void(HRESULT, const std::string&)> report_failure_;
  std::string failure_;
  HRESULT failure_result_ = S_OK;
  // The taskbar button's progress: what to show, and where.
  TaskbarProgress taskbar_;
  ComPtr<ITaskbarList3> taskbar_button_;
  const UINT taskbar_button_created_;
  // The navigation to our page under way, whose failure is told.
  std::optional<UINT64> page_navigation_;
  // Which document of the page is shown, counted from 0: a new one (after a
  // reload, or in a new web view) numbers its calls from 1 again, so an
  // answer meant for an earlier one must not reach it.
  std::uint64_t document_ = 0;
  // What post() queued, run in order on the UI thread. One wake-up message
  // at most is in the thread's queue (posted), so a full queue loses
  // nothing: a wake-up that could not be posted is tried again by the next
  // post(), or after the next run. Nothing is queued once the window is
  // destroyed (posts_closed).
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool wake_posted_ = false;
  bool posts_closed_ = false;
  int recreations_ = 0;
  // Failed attempts at the environment or controller being made now, and
  // which of them the retry timer makes again.
  int creation_failures_ = 0;
  bool retry_controller_ = false;
  bool asking_ = false;
  bool minimized_ = false;
  bool closed_ = false;
  bool timer_ = false;
};

}  // namespace trovella::shell::win
