// Which request of the page's scheme gets which page file: one rule for
// every web-view backend, portable, so it is tested natively and under wine.
#pragma once

#include <string_view>

namespace trovella::shell {

// The answer to one request of the page's scheme.
struct PageResponse {
  int status = 0;
  std::string_view reason;
  std::string_view content_type;
  std::string_view body;
};

// A page file by its path on our host (query and fragment aside); 404 for any
// other path; 403 for any other host, port or user.
[[nodiscard]] PageResponse route_page_request(std::string_view uri);

}  // namespace trovella::shell
