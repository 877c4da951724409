/*
 * Serves the page's files from a table built on first use out of the embedded blobs, and hands out
 * the bridge script and icon from the same source. The table never changes once built, so pointers
 * from find_page_file() stay valid until static destruction.
 */
#include "shell/resources.h"

#include <array>
#include <string>
#include <vector>

namespace trovella::shell {

namespace {

std::string_view content_type_of(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array kTypes{
      Type{".html", "text/html; charset=utf-8"},
      Type{".js", "text/javascript; charset=utf-8"},
      Type{".css", "text/css; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    // The match is case-sensitive: "/app.js" gets the JavaScript type, "/app.JS" the default
    // below.
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

const std::vector<PageFile>& page_files() {
  static const std::vector<PageFile> files = [] {
    std::vector<PageFile> out;
    for (const generated::Blob& blob : generated::page_blobs()) {
      out.push_back(PageFile{blob.name, content_type_of(blob.name), blob.bytes});
    }
    return out;
  }();
  return files;
}

}  // namespace

const PageFile* find_page_file(std::string_view path) {
  for (const PageFile& file : page_files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string bridge_script(std::string_view secret) {
  std::string script(generated::bridge_blob());
  constexpr std::string_view kPlaceholder = "@SECRET@";
  // Fills in the first placeholder only; a script without one is returned as it is.
  if (const auto at = script.find(kPlaceholder); at != std::string::npos) {
    script.replace(at, kPlaceholder.size(), secret);
  }
  return script;
}

std::string_view window_icon_png() {
  return generated::icon_blob();
}

}  // namespace trovella::shell
