// The one buffer of names that the walks keep their listings in.
#include "engine/walk/name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace trovella::platform {
namespace {

std::vector<PathString> all(const NameList& list) {
  std::vector<PathString> out;
  for (const PathView name : list) out.emplace_back(name);
  return out;
}

TEST(NameList, KeepsNamesInOrderAndTheirPlaceAcrossMoves) {
  NameList list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  const std::vector<PathString> names = {to_native("a"), to_native("node_modules"),
                                         to_native(std::string(300, 'x')), to_native("b")};
  list.push_back(names[0]);
  EXPECT_EQ(list.back(), PathView(names[0]));  // a single name has no separator before it
  for (std::size_t i = 1; i < names.size(); ++i) list.push_back(names[i]);
  EXPECT_EQ(list.size(), names.size());
  EXPECT_EQ(all(list), names);
  EXPECT_EQ(list.back(), PathView(names.back()));

  // A cursor is an offset: the walk's levels move while it is kept.
  NameList::Cursor cursor;
  PathView name;
  ASSERT_TRUE(list.next(cursor, name));
  EXPECT_EQ(name, PathView(names[0]));
  NameList moved = std::move(list);
  std::vector<PathString> rest;
  while (moved.next(cursor, name)) rest.emplace_back(name);
  EXPECT_EQ(rest, std::vector<PathString>(names.begin() + 1, names.end()));

  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.next(cursor, name));
  moved.push_back(names[1]);
  EXPECT_EQ(all(moved), std::vector<PathString>{names[1]});
}

}  // namespace
}  // namespace trovella::platform
