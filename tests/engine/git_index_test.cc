// A git index's bytes, decoded from fixtures made here entry by entry, as
// git lays them out: what is listed, and what is refused as malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/git/index.h"

namespace trovella::engine::git {
namespace {

// Big-endian, as the index format stores its numbers: 0x01020304 goes out as 01 02 03 04. The
// shift has to be signed, since the loop ends when it falls to -8.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// With format 4, `path` is only the part added after `drop` bytes are cut from the previous whole
// path. Other versions take `path` whole and ignore `drop`.
struct Fixture {
  std::uint32_t mode;
  std::string path;
  std::size_t drop = 0;  // format 4: bytes of the previous path dropped
};

// An index of `version` with `hash` bytes per hash and `extensions`
// (already framed) after the entries, and a trailing hash of zeros.
std::string index_bytes(std::uint32_t version, const std::vector<Fixture>& entries,
                        std::size_t hash = 20, const std::string& extensions = "") {
  // Magic, version and count make a header of 12 bytes, which the offsets patched in
  // AnythingElseIsRefused count on.
  std::string out = "DIRC";
  put32(out, version);
  put32(out, static_cast<std::uint32_t>(entries.size()));
  std::string previous;
  for (const Fixture& e : entries) {
    // Padding is counted from the entry's own start, not the buffer's, as the header's 12 bytes
    // are no multiple of 8.
    const std::size_t start = out.size();
    for (int i = 0; i < 6; ++i) put32(out, 0);  // times, device, inode
    put32(out, e.mode);
    for (int i = 0; i < 3; ++i) put32(out, 0);  // uid, gid, size
    out.append(hash, '\x11');
    // The flags hold the whole path's length, also where format 4 writes
    // only its end.
    const std::string whole =
        version == 4
            ? previous.substr(0, previous.size() - std::min(e.drop, previous.size())) + e.path
            : e.path;
    previous = whole;
    const std::size_t len = whole.size();
    // The length takes the low twelve bits of the flags, and the top four stay zero. Paths here
    // must therefore be shorter than 4095 bytes.
    out.push_back(static_cast<char>((len >> 8) & 0x0F));
    out.push_back(static_cast<char>(len & 0xFF));
    if (version == 4) {
      // Holds only for drops below 128, as a set top bit would announce another varint byte. The
      // drop is written unclamped, so a fixture can claim more than the previous path has.
      out.push_back(static_cast<char>(e.drop));  // a one-byte varint
      out += e.path;
      out.push_back('\0');
    } else {
      out += e.path;
      // At least one NUL is written, even where the entry already ends on a multiple of 8. With a
      // 20-byte hash, "a/x" ends at 40 + 20 + 2 + 3 = 65 and takes seven NULs to reach 72.
      do out.push_back('\0');
      while ((out.size() - start) % 8 != 0);
    }
  }
  out += extensions;
  out.append(hash, '\0');
  return out;
}

// The size counts the data alone, not the 8 bytes of signature and size before it. The signature
// must be four bytes long.
std::string extension(const std::string& signature, const std::string& data) {
  std::string out = signature;
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

std::vector<std::string> paths(const Index& index) {
  std::vector<std::string> out;
  for (const Entry& e : index.entries) {
    out.push_back(e.path + (e.file ? "" : e.sparse_dir ? " (sparse)" : " (no file)"));
  }
  return out;
}

constexpr std::uint32_t kFile = 0100644, kLink = 0120000, kGitlink = 0160000, kDir = 0040000;

TEST(GitIndex, WhatGitWritesIsListed) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t hash;
    std::vector<std::string> want;
  };
  // In the format 4 case, "dir/a" less one byte plus "b" gives "dir/b", and dropping all five
  // bytes of that leaves "other".
  const std::vector<Case> cases = {
      {"format 2", index_bytes(2, {{kFile, "a/x"}, {kLink, "b/y"}}), 20, {"a/x", "b/y"}},
      {"a path of exactly eight bytes' padding",
       index_bytes(2, {{kFile, "abcdefgh"}}),
       20,
       {"abcdefgh"}},
      {"a submodule is no file",
       index_bytes(2, {{kGitlink, "lib"}, {kFile, "x"}}),
       20,
       {"lib (no file)", "x"}},
      {"format 4, each path against the one before",
       index_bytes(4, {{kFile, "dir/a"}, {kFile, "b", 1}, {kFile, "other", 5}}),
       20,
       {"dir/a", "dir/b", "other"}},
      {"a sparse index's folder",
       index_bytes(2, {{kDir, "dist/"}, {kFile, "src/m"}}, 20, extension("sdir", "")),
       20,
       {"dist/ (sparse)", "src/m"}},
      {"SHA-256", index_bytes(2, {{kFile, "a"}}, 32), 32, {"a"}},
      {"an optional extension is passed over",
       index_bytes(2, {{kFile, "a"}}, 20, extension("TREE", std::string(9, '\x01'))),
       20,
       {"a"}},
  };
  for (const Case& c : cases) {
    const std::optional<Index> index = parse_index(c.bytes, c.hash);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(index) << c.what;
    EXPECT_EQ(paths(*index), c.want) << c.what;
    // Holds for the kLink entry too, so this flag does not report symlinks.
    EXPECT_FALSE(index->has_link) << c.what;
  }
}

TEST(GitIndex, AnythingElseIsRefused) {
  const std::string good = index_bytes(2, {{kFile, "a/x"}, {kFile, "b"}});
  std::string wrong_length = good;
  wrong_length[12 + 40 + 20 + 1] = 9;  // the first entry's flags: a length of 9 for "a/x"
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t hash;
  };
  // Cutting 21 bytes takes the trailing hash and one padding NUL. Byte 11 is the low byte of the
  // entry count, raised from 2 to 3. A lowercase first letter, as in "abcd", marks an extension as
  // required.
  const std::vector<Case> cases = {
      {"empty", "", 20},
      {"another file", wrong_magic, 20},
      {"format 1", index_bytes(1, {{kFile, "a"}}), 20},
      {"format 5", index_bytes(5, {{kFile, "a"}}), 20},
      {"cut short", good.substr(0, good.size() - 21), 20},
      {"more entries counted than there are", good.substr(0, 11) + '\x03' + good.substr(12), 20},
      {"a length that is not the path's", wrong_length, 20},
      {"read with the other hash's size", good, 32},
      {"a required extension not known", index_bytes(2, {{kFile, "a"}}, 20, extension("abcd", "")),
       20},
      {"an extension running past the end",
       index_bytes(2, {{kFile, "a"}}, 20, extension("TREE", "").substr(0, 6)), 20},
      {"format 4 dropping more than the path before",
       index_bytes(4, {{kFile, "a"}, {kFile, "b", 2}}), 20},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_index(c.bytes, c.hash)) << c.what;
}

}  // namespace
}  // namespace trovella::engine::git
