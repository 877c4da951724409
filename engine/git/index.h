// The bytes of a git index (formats 2 to 4, SHA-1 or SHA-256, split and
// sparse indexes), as git writes them: decoding only, no file is read here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovella::engine::git {

// One entry of a git index: its path as git keeps it ('/'-separated; empty
// for an entry of a split index that replaces one of its shared index), and
// whether it is a file (gitlinks and a sparse index's directories are not).
struct Entry {
  std::string path;
  bool file = true;
  bool sparse_dir = false;  // a sparse index's directory: files below it, not listed
};

// A git index as read from its bytes.
struct Index {
  std::vector<Entry> entries;  // in the index's order: a split index counts positions
  bool has_link = false;       // it is a split index: `link` holds its extension's data
  std::string link;
  std::string checksum;  // the trailing hash of the whole file
};

// A git index's entries and what they need to be read right (formats 2 to 4,
// hashes of `hash_size` bytes); nullopt for anything that is not a whole,
// well-formed index as git writes it. Every stage of a conflicted path is
// listed. Paths may be empty here: only the entries of a split index that
// replace shared ones may be, which whole_index and merge_split check.
//
// Our own reader: libgit2 reads an index only from a path, which it opens
// and stats again and reads whole by itself, so neither the checks made on
// our descriptor nor the size cap would bind what it reads; and it knows no
// split index.
[[nodiscard]] std::optional<Index> parse_index(std::string_view data, std::size_t hash_size);

// The entries of a split index merged with those of its shared index, as
// git merges them. The split index's link extension holds the shared index's
// hash and two bitmaps over the shared entries: those to delete, and those
// to replace. The replacing entries come first in the split index, in
// order, with empty paths (the path stays the shared entry's); the rest are
// added. A replaced entry can be deleted too (git replaces, then deletes).
// nullopt where git would refuse the pair. An added entry is never the same
// path and stage as a shared one that stays, as git writes them; were it,
// the path would be listed twice and count once.
[[nodiscard]] std::optional<std::vector<Entry>> merge_split(Index split, Index shared,
                                                            std::size_t hash_size);

}  // namespace trovella::engine::git
