// The files compiled into the program: the page, served from memory, the
// bridge script every web-view backend injects, and the window icon.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace trovella::shell {

struct PageFile {
  std::string_view path;          // from the page root, with a leading "/"
  std::string_view content_type;  // by extension
  std::string_view bytes;
};

// The page files, keyed by path; nullptr for any other path. Exact match:
// no index files, no normalisation.
[[nodiscard]] const PageFile* find_page_file(std::string_view path);

// The page's side of the bridge (bridge.js), bound to this run's secret.
[[nodiscard]] std::string bridge_script(std::string_view secret);

// The window icon: a 32 x 32 RGBA PNG.
[[nodiscard]] std::string_view window_icon_png();

namespace generated {
struct Blob {
  std::string_view name;
  std::string_view bytes;
};
// Written at build time from page/ and the icon (embed.cmake).
[[nodiscard]] std::span<const Blob> page_blobs();
[[nodiscard]] std::string_view bridge_blob();
[[nodiscard]] std::string_view icon_blob();
}  // namespace generated

}  // namespace trovella::shell
