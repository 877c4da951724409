// The seam between the program and the system web view: one window hosting
// our page, a bridge for the page's calls, events to the page, the folder
// picker. webview_gtk.cc implements it with GTK 3 and WebKitGTK; no platform
// header appears here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/emitter.h"
#include "engine/result.h"
#include "shell/dispatcher.h"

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
// answer through the responder exactly once, now or later.
using CallHandler =
    std::function<void(std::string_view command, std::string_view args_json, Responder)>;

class WebView {
 public:
  virtual ~WebView() = default;

  // Runs `fn` on the UI thread on a later turn of the loop. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // The emitter that jobs get. Any thread; never blocks; events reach the
  // page in order, in batches, none before the page has loaded. Returns
  // false once the window is closing.
  [[nodiscard]] virtual engine::EmitterPtr emitter() = 0;

  // Installs the handler of the page's command calls. Call before run().
  virtual void set_call_handler(CallHandler handler) = 0;

  // Shows the window, loads the page and runs the UI loop on the calling
  // thread. Closing the window ends the process at once, without waiting
  // for running jobs, so this never returns.
  [[noreturn]] virtual void run() = 0;
};

// Creates the window and its web view on the calling thread, which becomes
// the UI thread. Fails with a description when there is no display.
[[nodiscard]] engine::Result<std::unique_ptr<WebView>> create_webview(const AppSettings& settings);

}  // namespace trovella::shell
