// One table of cleanup cases: each row a path sent for removal, with the
// scan's root or without, and what must come of it. The rows that every
// platform can make are in cleanup_identity_test.cc, the POSIX-only ones
// (mounts, bytes that are not UTF-8 sent as they are) beside the POSIX tests.
#pragma once

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/remove.h"
#include "tree.h"

namespace trovella::testing {

// What a row needs beyond plain folders and files.
enum Needs : unsigned { kPlain = 0, kLinks = 1, kLossy = 2 };

inline bool possible(unsigned needs) {
  return (!(needs & kLinks) || links_possible()) && (!(needs & kLossy) || lossy_names_possible());
}

struct CleanupCase {
  const char* what;
  unsigned needs;
  std::string request;                // the path as the page sends it
  std::optional<std::string> root;    // the scan's root, if sent
  std::string error;                  // empty: removed
  std::uint64_t freed;                // expected freed_bytes
  std::vector<std::string> survives;  // below the tree: must stay as they were
  std::string gone;                   // below the tree: gone after success
};

inline void check(const TempTree& t, const CleanupCase& c) {
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& s : c.survives) before[s] = snapshot(t.native(s));
  engine::DeleteReport r = engine::run_delete(capture(), {c.request}, c.root);
  if (c.error.empty()) {
    EXPECT_TRUE(r.failed.empty()) << c.what << ": " << (r.failed.empty() ? "" : r.failed[0].error);
    EXPECT_EQ(r.ok, 1u) << c.what;
    EXPECT_FALSE(t.exists(c.gone)) << c.what;
  } else {
    ASSERT_EQ(r.failed.size(), 1u) << c.what;
    EXPECT_EQ(r.failed[0].error, c.error) << c.what;
    EXPECT_EQ(r.failed[0].path, c.request) << c.what;
  }
  EXPECT_EQ(r.freed_bytes, c.freed) << c.what;
  for (const auto& s : c.survives)
    EXPECT_EQ(snapshot(t.native(s)), before[s]) << c.what << ": " << s;
}

// Checks the rows this platform can make, in order; says which it left out.
inline void check_all(const TempTree& t, const std::vector<CleanupCase>& cases) {
  std::string left_out;
  for (const CleanupCase& c : cases) {
    if (possible(c.needs)) {
      check(t, c);
    } else {
      left_out += std::string(left_out.empty() ? "" : "; ") + c.what;
    }
  }
  if (!left_out.empty()) {
    ::testing::Test::RecordProperty("left_out", left_out);
    std::cout << "left out here (this file system cannot make them): " << left_out << "\n";
  }
}

}  // namespace trovella::testing
