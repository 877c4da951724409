/*
 * Answers a page request with the file at its path, 403 for a foreign URI or 404 for an unknown
 * path.
 */
#include "shell/page_router.h"

#include "shell/bridge_host.h"
#include "shell/resources.h"

namespace trovella::shell {

PageResponse route_page_request(std::string_view uri) {
  if (!is_page_uri(uri)) return {403, "Forbidden", "text/plain; charset=utf-8", {}};
  std::string_view path = uri.substr(kPageOrigin.size() - 1);
  // Without a query or fragment, npos keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  if (const PageFile* file = find_page_file(path)) {
    return {200, "OK", file->content_type, file->bytes};
  }
  return {404, "Not Found", "text/plain; charset=utf-8", {}};
}

}  // namespace trovella::shell
