// The seam between the program and the system web view: one window hosting
// our page, a bridge for the page's calls, events to the page, the folder
// picker. webview_gtk.cc implements it with GTK 3 and WebKitGTK, and
// webview_win.cc with WebView2 on Windows (docs/windows.md); no platform
// header appears here, and nothing crosses it but JSON and plain text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/result.h"
#include "shell/answer.h"

namespace trovella::shell {

// Fixed when the program is built; nothing is read at run time.
struct AppSettings {
  const char* app_id;   // names the per-user data folder and the desktop entry
  const char* name;     // window title and the name told to automation
  const char* version;  // "major.minor.micro"
  int width = 0;        // inner size in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// A call of a program command from our page. Runs on the UI thread; must
// answer exactly once, now or later, on the UI thread (answer.h).
using CallHandler =
    std::function<void(std::string_view command, std::string_view args_json, Answer answer)>;

// The folder the user chose in the system's folder picker, as UTF-8, or
// nullopt when they cancelled. UI thread.
using FolderChosen = std::function<void(std::optional<std::string> path)>;

// Shows the system's folder picker for the window, titled `title`, starting
// in the user's home folder; calls `done` exactly once. UI thread.
using PickFolder = std::function<void(const std::string& title, FolderChosen done)>;

class WebView {
 public:
  virtual ~WebView() = default;

  // Runs `fn` on the UI thread on a later turn of the loop. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // Sends an event to the page: its name and its payload as JSON. Any
  // thread; never blocks; events reach the page in order, in batches, none
  // before the page has loaded, and all of them before the answer of any
  // call answered after they were sent. Returns false once the window is
  // closing.
  virtual bool send_event(std::string_view name, std::string_view payload_json) = 0;

  // Installs the handler of the page's command calls. Call before run().
  virtual void set_call_handler(CallHandler handler) = 0;

  // Shows the window, loads the page and runs the UI loop on the calling
  // thread. Closing the window ends the process at once, without waiting
  // for running jobs, so this never returns.
  [[noreturn]] virtual void run() = 0;
};

// Creates the window and its web view on the calling thread, which becomes
// the UI thread. Fails with a description when there is no display, or on
// Windows when there is no usable WebView2 runtime (after telling the user
// in a dialog).
[[nodiscard]] engine::Result<std::unique_ptr<WebView>> create_webview(const AppSettings& settings);

}  // namespace trovella::shell
