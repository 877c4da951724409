// The read of a small whole file, written once: each port opens and checks
// the file and gives its one primitive, a read of some bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/platform/fs.h"

namespace trovella::platform {

// Reads a file whose stat gave `size` bytes, never more than `cap`:
// `read_some(buffer, n)` reads at most n bytes, giving how many (0 at the
// end) or its error. The buffer is sized by the stat; one byte more is asked
// for at the end, so that a file grown meanwhile is read on (never past
// `cap`) rather than cut short. `too_large` is the error past `cap`.
template <class ReadSome>
Outcome<std::string> read_capped(std::uint64_t size, std::size_t cap, const Error& too_large,
                                 ReadSome read_some) {
  if (size > cap) return too_large;
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  for (;;) {
    char more = 0;
    const bool full = got == out.size();
    Outcome<std::size_t> r =
        read_some(full ? &more : out.data() + got, full ? 1 : out.size() - got);
    if (!r) return r.error();
    if (*r == 0) break;
    if (full) {
      if (out.size() >= cap) return too_large;
      out.resize(std::min(cap, std::max<std::size_t>(out.size() * 2, 4096)));
      out[got] = more;
    }
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace trovella::platform
