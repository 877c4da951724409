// Trovella: finds regenerable build, dependency and cache directories and
// deletes the ones the user ticks. Takes no arguments and reads no variable
// of its own; everything is built in.
#include <cstdio>
#include <utility>

#include "shell/dispatcher.h"
#include "shell/webview.h"

namespace {

constexpr trovella::shell::AppSettings kSettings{
    .app_id = "com.trovella.app",
    .name = "Trovella",
    .version = "0.1.0",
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
  const Dispatcher dispatcher(view.emitter(),
                              [&view](std::function<void()> fn) { view.post(std::move(fn)); });
  view.set_call_handler(
      [&dispatcher](std::string_view command, std::string_view args, Responder responder) {
        dispatcher.call(command, args, std::move(responder));
      });
  view.run();
}
