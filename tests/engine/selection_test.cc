// The rule of a cleanup by age, on the table of cases the page's age
// buttons are tested on too (tests/page/activity.test.mjs).
#include "engine/selection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace trovella::engine {
namespace {

TEST(StaleByAge, TakesWhatTheSharedTableOfCasesSays) {
  std::ifstream in(TROVELLA_AGE_CASES);
  ASSERT_TRUE(in) << TROVELLA_AGE_CASES;
  const auto table = nlohmann::json::parse(in);
  const std::int64_t now = 1800000000;
  ASSERT_GT(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    CleanableDir d;
    d.path = "/x/node_modules";
    d.kind = "node_modules";
    d.newest = now - c["newest"].get<std::int64_t>() * 86400 - 60;
    d.active = now - c["active"].get<std::int64_t>() * 86400 - 60;
    d.active_from = c.value("active_from", "folder");
    d.marker = c.value("marker", "package.json");
    d.in_hidden = c.value("in_hidden", false);
    d.tracked = c.value("tracked", 0);
    d.tracked_unknown = c.value("tracked_unknown", false);
    d.kept = c.value("kept", false);
    EXPECT_EQ(stale_by_age(d, c["days"].get<std::int64_t>(), now), c["want"].get<bool>())
        << c["name"].get<std::string>();
  }
}

}  // namespace
}  // namespace trovella::engine
