// The web-view seam on Windows: a Win32 window hosting Microsoft Edge
// WebView2. Declared here, rather than only inside webview_win.cc, so that
// tests can drive the backend against fakes of WebView2's objects, handed in
// through WebView2Api in place of the loader's functions. Windows only.
#pragma once

#include <windows.h>
// clang-format off
#include <WebView2.h>
// clang-format on

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/result.h"
#include "shell/bridge_host.h"
#include "shell/com_win.h"
#include "shell/event_queue.h"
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

// Loads WebView2Loader.dll from the program's own folder (never the current
// one) at run time, so that a missing loader ends in the same dialog as a
// missing runtime. Fails with a description.
[[nodiscard]] engine::Result<WebView2Api> load_webview2_api();

// The installed runtime's version if it can show the page (custom schemes,
// 110 or newer); otherwise why not.
[[nodiscard]] engine::Result<std::string> usable_runtime(const WebView2Api& api);

// The window messages the backend posts to itself.
inline constexpr UINT kEventsDueMessage = WM_APP + 1;  // start the batch timer
inline constexpr UINT kPostedMessage = WM_APP + 2;     // lParam: a std::function<void()>*
inline constexpr UINT kPickFolderMessage = WM_APP + 3;

class Win32WebView final : public WebView {
 public:
  // Registers the window class and creates the window, hidden. The calling
  // thread must be in a single-threaded apartment; it becomes the UI thread.
  static engine::Result<std::unique_ptr<Win32WebView>> create(const AppSettings& settings,
                                                              WebView2Api api,
                                                              std::wstring user_data_folder);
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
  // How a failure to make the web view is shown before the window closes:
  // by default the missing-runtime dialog or an error box. Tests record it.
  void set_failure_report(std::function<void(HRESULT, const std::string&)> report);

 private:
  Win32WebView(const AppSettings& settings, WebView2Api api, std::wstring user_data_folder);
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void configure_settings();
  void add_handlers();
  void on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void post_json(const std::string& json);
  void fail(const std::string& why, HRESULT result);
  void resize();
  void destroy();

  const AppSettings settings_;
  const WebView2Api api_;
  const std::wstring user_data_folder_;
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
  bool closed_ = false;
  bool timer_ = false;
};

}  // namespace trovella::shell::win
