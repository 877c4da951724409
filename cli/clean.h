// `trovella-cli clean`: a scan, the plan the page's age buttons would tick
// (engine/selection.h), and its removal, asked for or refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/emitter.h"
#include "engine/scan.h"

namespace trovella::cli {

struct CleanOptions {
  std::string root;
  std::vector<std::string> names;  // empty: the built-in list
  engine::ScanOptions scan;
  std::int64_t older_than_days = 0;  // 0: every folder the rule allows
  bool dry_run = false;
  bool yes = false;
  bool json = false;
};

// AGE as `--older-than` takes it: a whole number and a unit, "30d" (days),
// "12w" (weeks), "6m" (months of 30 days, as the page counts them) or "1y"
// (years of 365 days), at most 100 years; nullopt for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_age(std::string_view text);

// What a bad AGE is told, with the accepted forms.
[[nodiscard]] std::string bad_age(const std::string& text);

// Runs the cleanup; returns the exit status (0 all removed or nothing to
// remove, 1 a path or the scan failed, 2 a refusal). Writes the plan and
// the report on standard output, the question and warnings on standard
// error; reads the answer from standard input when it is a terminal.
[[nodiscard]] int run_clean(engine::EmitterPtr emitter, CleanOptions options);

}  // namespace trovella::cli
