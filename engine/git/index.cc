#include "engine/git/index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace trovella::engine::git {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The offset encoding of index format 4 (git's varint).
bool read_varint(const unsigned char* p, std::size_t end, std::size_t& pos, std::uint64_t& out) {
  if (pos >= end) return false;
  unsigned char c = p[pos++];
  std::uint64_t v = c & 0x7F;
  while (c & 0x80) {
    if (pos >= end || v >= (std::uint64_t{1} << 56)) return false;
    c = p[pos++];
    v = ((v + 1) << 7) | (c & 0x7F);
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Index> parse_index(std::string_view data, std::size_t hash_size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 12 + hash_size || std::memcmp(p, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = be32(p + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(p + 8);
  const std::size_t end = data.size() - hash_size;  // the trailing checksum
  // Stat data (40 bytes), the object's hash, 16 bits of flags.
  const std::size_t fixed = 40 + hash_size + 2;
  std::size_t pos = 12;
  Index index;
  index.checksum = std::string(data.substr(end));
  index.entries.reserve(std::min<std::size_t>(count, (end - pos) / fixed));
  std::string previous;  // format 4 compresses each path against the one before
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = pos;
    if (end - pos < fixed) return std::nullopt;
    const std::uint32_t mode = be32(p + pos + 24);
    const std::uint32_t flags = (std::uint32_t{p[pos + fixed - 2]} << 8) | p[pos + fixed - 1];
    pos += fixed;
    if (flags & 0x4000) {  // extended flags follow (format 3 and later)
      if (version < 3 || end - pos < 2) return std::nullopt;
      pos += 2;
    }
    std::uint64_t drop = 0;
    if (version == 4 && (!read_varint(p, end, pos, drop) || drop > previous.size())) {
      return std::nullopt;
    }
    const void* nul = std::memchr(p + pos, 0, end - pos);
    if (!nul) return std::nullopt;
    const std::size_t len =
        static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p) - pos;
    std::string path;
    if (version == 4) {
      path.assign(previous, 0, previous.size() - drop);
      path.append(data.substr(pos, len));
      pos += len + 1;
      previous = path;
    } else {
      path.assign(data.substr(pos, len));
      // Padded with 1 to 8 NULs to a multiple of 8 bytes.
      pos = start + ((pos - start + len + 8) & ~std::size_t{7});
      if (pos > end) return std::nullopt;
    }
    // The low 12 bits of the flags hold the path's length, when it is shorter.
    if ((flags & 0xFFF) != 0xFFF && (flags & 0xFFF) != path.size()) return std::nullopt;
    const std::uint32_t type = mode & 0170000;
    index.entries.push_back({std::move(path), type != 0160000 && type != 0040000, type == 0040000});
  }
  // Extensions up to the checksum. One whose signature does not start with
  // an upper-case letter is needed to read the index right; of those, a
  // sparse index's marker and a split index's link are understood here.
  while (pos < end) {
    if (end - pos < 8) return std::nullopt;
    const bool optional = p[pos] >= 'A' && p[pos] <= 'Z';
    const bool link = std::memcmp(p + pos, "link", 4) == 0;
    if (!optional && !link && std::memcmp(p + pos, "sdir", 4) != 0) return std::nullopt;
    const std::uint32_t size = be32(p + pos + 4);
    if (end - pos - 8 < size) return std::nullopt;
    if (link) {
      if (index.has_link) return std::nullopt;
      index.has_link = true;
      index.link = std::string(data.substr(pos + 8, size));
    }
    pos += 8 + std::size_t{size};
  }
  return index;
}

namespace {

std::uint64_t be64(const unsigned char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// Reads one of git's EWAH bitmaps from `data` at `pos`, moving `pos` past
// it, and calls `set(i)` for each bit set, in increasing order. On disk: the
// size in bits (which git does not use to read it), a count of 64-bit words,
// the words, and the position of the last marker (git reads it unchecked
// and uses it only to add to a bitmap, so it is skipped). The words are runs:
// a marker (bit 0 the run's value, bits 1-32 its length in words, bits
// 33-63 the count of literal words that follow it), then those literal
// words, lowest bit first. False for a bitmap that runs past `data`, that
// sets a bit at or past `limit` (git's readers die there), or whose `set`
// refused a bit. Nothing past `data` is read, and a run of set bits is only
// walked once it is known to lie below `limit`.
template <class Set>
bool read_ewah(std::string_view data, std::size_t& pos, std::uint64_t limit, Set set) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() - pos < 8) return false;
  const std::size_t words = be32(p + pos + 4);
  pos += 8;
  if ((data.size() - pos) / 8 < words) return false;
  const unsigned char* word = p + pos;
  pos += words * 8;
  // The last marker's position only serves to add to the bitmap.
  if (data.size() - pos < 4) return false;
  pos += 4;
  // The next bit; kept at most `limit`, past which no bit may be set.
  std::uint64_t bit = 0;
  const auto skip = [&](std::uint64_t n) { bit = std::min(limit, bit + n); };
  for (std::size_t w = 0; w < words;) {
    const std::uint64_t marker = be64(word + 8 * w++);
    const std::uint64_t run = ((marker >> 1) & 0xFFFFFFFF) * 64;
    if ((marker & 1) != 0 && run > 0) {
      if (run > limit - bit) return false;
      for (std::uint64_t i = 0; i < run; ++i) {
        if (!set(bit + i)) return false;
      }
    }
    skip(run);
    const std::uint64_t literals = marker >> 33;
    if (literals > words - w) return false;
    for (std::uint64_t k = 0; k < literals; ++k) {
      const std::uint64_t bits = be64(word + 8 * w++);
      for (unsigned c = 0; c < 64; ++c) {
        if (((bits >> c) & 1) == 0) continue;
        if (c >= limit - bit || !set(bit + c)) return false;
      }
      skip(64);
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<Entry>> merge_split(Index split, Index shared, std::size_t hash_size) {
  const std::string_view link = split.link;
  if (shared.has_link || shared.checksum != link.substr(0, hash_size)) return std::nullopt;
  std::vector<Entry>& entries = shared.entries;
  std::size_t replaced = 0;
  if (link.size() > hash_size) {
    std::size_t pos = hash_size;
    std::vector<bool> deleted(entries.size(), false);
    const bool ok =
        read_ewah(link, pos, entries.size(),
                  [&](std::uint64_t i) {
                    deleted[i] = true;
                    return true;
                  }) &&
        read_ewah(link, pos, entries.size(), [&](std::uint64_t i) {
          if (replaced >= split.entries.size() || !split.entries[replaced].path.empty()) {
            return false;
          }
          entries[i].file = split.entries[replaced].file;
          entries[i].sparse_dir = split.entries[replaced++].sparse_dir;
          return true;
        });
    if (!ok || pos != link.size()) return std::nullopt;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (deleted[i]) continue;
      if (kept != i) entries[kept] = std::move(entries[i]);  // never a self-move, which empties
      ++kept;
    }
    entries.resize(kept);
  }
  for (std::size_t i = replaced; i < split.entries.size(); ++i) {
    if (split.entries[i].path.empty()) return std::nullopt;
    entries.push_back(std::move(split.entries[i]));
  }
  return std::move(entries);
}

}  // namespace trovella::engine::git
