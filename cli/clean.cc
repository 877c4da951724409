/*
 * Carries out the clean command: it scans a root, picks the folders that are old enough, shows
 * them, and removes them after consent. run_clean drives these steps in a fixed order, and the
 * list chosen after the scan is the one shown, removed and recorded in the history. Leaving early
 * for a dry run, an empty plan, a refusal or a "no" removes nothing. The helpers above it word
 * sizes and ages and turn an age argument into days.
 */
#include "cli/clean.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/history.h"
#include "engine/records.h"
#include "engine/remove.h"
#include "engine/selection.h"
#include "engine/walk/sizes.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace trovella::cli {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kMaxDays = 100 * 365;

std::string human_size(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so the index stays inside the table; 1536 becomes "1.5 KiB", while
  // 1023 stays "1023 B".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

// As the page words an age: today, days, months of 30 days, years of 365.
std::string age_words(std::int64_t days) {
  const auto plural = [](std::int64_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s") + " ago";
  };
  // Also covers negative ages, from times later than now.
  if (days < 1) return "today";
  if (days < 30) return plural(days, "day");
  // Division rounds down: 45 days read "1 month ago" and 364 days "12 months ago".
  if (days < 365) return plural(days / 30, "month");
  return plural(days / 365, "year");
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes `text` on standard output; false when it could not be written.
bool out(const std::string& text) {
  // The flush makes a failed write show here, before anything is removed on the strength of a plan
  // nobody saw.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

}  // namespace

std::optional<std::int64_t> parse_age(std::string_view text) {
  // One digit and a unit at least; at most seven digits, which keeps n far from overflow.
  if (text.size() < 2 || text.size() > 8) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 1;
      break;
    case 'w':
      unit = 7;
      break;
    case 'm':
      unit = 30;
      break;
    case 'y':
      unit = 365;
      break;
    default:
      return std::nullopt;
  }
  // Compares by division, before multiplying: for years the limit is 36500 / 365 = 100, so "100y"
  // gives 36500 and "101y" is refused. "0d" passes and gives 0.
  if (n > kMaxDays / unit) return std::nullopt;
  return n * unit;
}

std::string bad_age(const std::string& text) {
  return "--older-than " + text +
         ": give a whole number of days, weeks, months or years, as 30d, 12w, 6m or 1y "
         "(at most 100y)";
}

int run_clean(engine::EmitterPtr emitter, CleanOptions options) {
  const std::string root = options.root;
  // A run that may remove plans only once no other is removing: two at once
  // would plan the same folders and both take part in removing each.
  engine::CleanLock lock;
  if (!options.dry_run) {
    lock = engine::hold_clean_lock();
    if (!lock.warning.empty())
      std::fprintf(stderr, "trovella-cli: warning: %s\n", lock.warning.c_str());
  }
  // names and scan are moved from here and must not be read again; the other options are still
  // used below.
  auto scanned =
      engine::run_scan(emitter, options.root, std::move(options.names), std::move(options.scan));
  if (!scanned.ok()) {
    std::fprintf(stderr, "%s\n", scanned.error().c_str());
    return 1;
  }
  const engine::ScanReport& report = scanned.value();
  // One reading of the clock serves every folder and the history entry, so all ages are measured
  // against the same moment.
  const std::int64_t now = now_seconds();
  // The plan, in the report's order (largest first); never widened after.
  std::vector<const engine::CleanableDir*> plan;
  std::uint64_t total = 0;
  for (const engine::CleanableDir& d : report.dirs) {
    if (!engine::stale_by_age(d, options.older_than_days, now)) continue;
    // Points into the report, so scanned must stay alive and unchanged for as long as the plan is
    // used.
    plan.push_back(&d);
    total = platform::add_sizes(total, d.bytes);
  }
  Json plan_json;
  plan_json["root"] = root;
  plan_json["root_id"] = report.root_id;
  plan_json["older_than_days"] = options.older_than_days;
  Json dirs = Json::array();
  // Parsed back from text so that each folder is nested as an object, not as a quoted string.
  for (const engine::CleanableDir* d : plan) dirs.push_back(Json::parse(engine::to_json(*d)));
  plan_json["dirs"] = std::move(dirs);
  plan_json["total_bytes"] = total;
  plan_json["total_count"] = plan.size();
  const auto dump = [](const Json& j) {
    // Without the replace handler, dump throws on a path that is not valid UTF-8. Removal takes
    // its paths from the plan, not from this text, so the replacement characters do not affect it.
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
  };

  std::string listing;
  for (const engine::CleanableDir* d : plan) {
    listing += d->path + "\t" + human_size(d->bytes) + "\tproject active " +
               age_words(engine::age_days(std::max(d->active, d->newest), now)) + "\n";
  }
  listing += std::to_string(plan.size()) + " folders, " + human_size(total) + "\n";

  // Standard input is tested because the answer is read from there.
  const bool terminal = isatty(fileno(stdin)) != 0;
  const bool ask = !options.dry_run && !options.yes && !plan.empty() && terminal;
  // Shown where the person answering sees it: with --json, standard output
  // holds one document only.
  if (options.json) {
    if (ask && std::fputs(listing.c_str(), stderr) < 0) return 1;
  } else if (!out(listing)) {
    std::fprintf(stderr, "trovella-cli: cannot write the plan\n");
    return 1;
  }
  // Ends a run that removes nothing. With --json the plan is still to be printed; otherwise the
  // listing is already out.
  const auto plan_only = [&](int status) {
    if (options.json && !out(dump(plan_json))) return 1;
    return status;
  };
  // Comes before the terminal check, so a dry run or an empty plan succeeds in scripts without
  // --yes.
  if (options.dry_run || plan.empty()) return plan_only(0);
  if (!options.yes) {
    if (!terminal) {
      std::fprintf(stderr,
                   "trovella-cli: refusing to remove without --yes when not run from a terminal\n");
      return plan_only(2);
    }
    std::fprintf(stderr, "Remove these %zu folders (%s)? [y/N] ", plan.size(),
                 human_size(total).c_str());
    std::fflush(stderr);
    std::string answer;
    // End of input leaves the answer empty, which counts as no.
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") return plan_only(0);
  }

  std::vector<std::string> paths;
  for (const engine::CleanableDir* d : plan) paths.push_back(d->path);
  // Passing the scan's root_id ties the removal to the folder that was scanned, even if another
  // now stands at that path.
  engine::DeleteReport removed = engine::run_delete(emitter, paths, root, report.root_id);
  engine::HistoryEntry entry{now, root, paths, removed};
  // The removal has already happened, so a history that cannot be written is a warning and leaves
  // the exit status alone.
  if (const std::optional<std::string> warning = engine::append_history(entry)) {
    std::fprintf(stderr, "trovella-cli: warning: %s\n", warning->c_str());
  }
  if (options.json) {
    Json both;
    // plan_json is moved from here, so plan_only must not be called after this point.
    both["plan"] = std::move(plan_json);
    both["report"] = Json::parse(engine::to_json(removed));
    if (!out(dump(both))) return 1;
  } else {
    std::string said = "removed " + std::to_string(removed.ok) + " of " +
                       std::to_string(paths.size()) + " folders, freed " +
                       human_size(removed.freed_bytes) + "\n";
    for (const engine::DeleteFailure& f : removed.failed) {
      said += "could not remove " + f.path + ": " + f.error + "\n";
    }
    if (!out(said)) return 1;
  }
  return removed.failed.empty() ? 0 : 1;
}

}  // namespace trovella::cli
