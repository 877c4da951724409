// Trovella: finds regenerable build, dependency and cache directories and
// deletes the ones the user ticks. Takes no arguments and reads no variable
// of its own; everything is built in.
#include <cstdio>
#include <memory>
#include <utility>

#include "engine/emitter.h"
#include "engine/platform/fs.h"
#include "engine/records.h"
#include "shell/desktop.h"
#include "shell/dispatcher.h"
#include "shell/webview.h"

namespace {

// The engine's progress, each folder as it is measured, and why a scan
// failed, as JSON, to the page.
class PageEmitter final : public trovella::engine::EventEmitter {
 public:
  explicit PageEmitter(trovella::shell::WebView& view) : view_(view) {}
  bool emit(std::string_view event_name, const trovella::engine::ProgressEvent& event) override {
    return view_.send_event(event_name, trovella::engine::to_json(event));
  }
  bool emit_error(std::string_view event_name, const trovella::engine::ScanError& error) override {
    return view_.send_event(event_name, trovella::engine::to_json(error));
  }
  bool emit_dir(std::string_view event_name, const trovella::engine::CleanableDir& dir) override {
    return view_.send_event(event_name, trovella::engine::to_json(dir));
  }

 private:
  trovella::shell::WebView& view_;
};

constexpr trovella::shell::AppSettings kSettings{
    .app_id = "com.trovella.app",
    .name = "Trovella",
    .version = TROVELLA_VERSION,
    .width = 1080,
    .height = 760,
    .min_width = 820,
    .min_height = 560,
};

}  // namespace

int main() {
  using namespace trovella::shell;

  auto created = create_webview(kSettings);
  if (!created.ok()) {
    std::fprintf(stderr, "error while running the application: %s\n", created.error().c_str());
    return 1;
  }
  WebView& view = *created.value();

  // Lives as long as the process: run() ends it without returning.
  Desktop desktop = platform_desktop();
  // The page's cleanups are recorded where `trovella-cli clean` records its.
  desktop.history = trovella::platform::state_folder();
  Dispatcher dispatcher(
      std::make_shared<PageEmitter>(view),
      [&view](std::function<void()> fn) { view.post(std::move(fn)); }, Jobs::engine_jobs(),
      std::move(desktop));
  view.set_call_handler(
      [&dispatcher](std::string_view command, std::string_view args, Answer answer) {
        dispatcher.call(command, args, std::move(answer));
      });
  view.run();
}
