#include "engine/markers.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <vector>

namespace trovella::engine {

namespace {

// A tool: the files that show a project of it lies in a folder, and the
// folders it makes there, each list ended by its first empty name. "*.py"
// stands for any name ending in ".py".
struct Tool {
  std::string_view files[6];
  std::string_view makes[14];
};

// A line per tool; add one where a tool is missing. Where several lines
// make a folder, the first line with a file present names it.
constexpr Tool kTools[] = {
    // npm, Yarn, pnpm, Bun and what they run: bundlers, frameworks, test runners
    {{"package.json"},
     {"node_modules", ".next", ".nuxt", ".turbo", ".parcel-cache", ".vite", ".svelte-kit",
      ".angular", "dist", "build", "out", "coverage", ".cache"}},
    // Deno
    {{"deno.json", "deno.jsonc"}, {"node_modules"}},
    // Cargo
    {{"Cargo.toml"}, {"target"}},
    // Maven
    {{"pom.xml"}, {"target"}},
    // sbt
    {{"build.sbt"}, {"target"}},
    // Leiningen
    {{"project.clj"}, {"target"}},
    // Gradle
    {{"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts", "gradlew"},
     {".gradle", "build"}},
    // IntelliJ IDEA building a Gradle or Maven project itself
    {{"build.gradle", "build.gradle.kts", "pom.xml"}, {"out"}},
    // Python's packaging and its tools
    {{"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", "Pipfile", "tox.ini"},
     {".venv", "venv", ".pytest_cache", ".mypy_cache", ".ruff_cache", "dist", "build"}},
    // pytest, mypy, Ruff on their own
    {{"pytest.ini"}, {".pytest_cache"}},
    {{"mypy.ini", ".mypy.ini"}, {".mypy_cache"}},
    {{"ruff.toml", ".ruff.toml"}, {".ruff_cache"}},
    // CPython: the bytecode of the sources beside
    {{"*.py"}, {"__pycache__"}},
    // CMake, Meson, Make
    {{"CMakeLists.txt", "meson.build", "Makefile", "makefile", "GNUmakefile"}, {"build", "out"}},
    // Flutter, Dart
    {{"pubspec.yaml"}, {"build"}},
    // Ruby: SimpleCov
    {{"Gemfile"}, {"coverage"}},
};

// The names looked for when the user names none.
constexpr std::string_view kBuiltIn[] = {
    "node_modules", "target",      "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache",
    "dist",         "build",       ".next",       ".nuxt",         ".turbo",      ".parcel-cache",
    ".vite",        ".svelte-kit", "out",         ".gradle",       ".venv",       "venv",
    ".cache",       "coverage",    ".angular"};

// Indexes rather than range loops: GCC 12 does not take those over these
// nested arrays in a constant expression.
constexpr bool made_by_a_tool(std::string_view name) {
  for (std::size_t t = 0; t < std::size(kTools); ++t) {
    for (std::size_t m = 0; m < std::size(kTools[t].makes) && !kTools[t].makes[m].empty(); ++m) {
      if (kTools[t].makes[m] == name) return true;
    }
  }
  return false;
}

constexpr bool built_in(std::string_view name) {
  for (std::size_t b = 0; b < std::size(kBuiltIn); ++b) {
    if (kBuiltIn[b] == name) return true;
  }
  return false;
}

// A built-in name no tool makes could never be vouched for by a project,
// and a name the table knows that is no built-in one would never be asked.
constexpr bool table_matches_built_in() {
  for (std::size_t b = 0; b < std::size(kBuiltIn); ++b) {
    if (!made_by_a_tool(kBuiltIn[b])) return false;
  }
  for (std::size_t t = 0; t < std::size(kTools); ++t) {
    for (std::size_t m = 0; m < std::size(kTools[t].makes) && !kTools[t].makes[m].empty(); ++m) {
      if (!built_in(kTools[t].makes[m])) return false;
    }
  }
  return true;
}
static_assert(table_matches_built_in(), "the tool table and the built-in names disagree");

constexpr std::string_view kSourcePattern = "*.py";
constexpr std::string_view kSourceSuffix = ".py";

constexpr std::size_t file_count() {
  std::size_t n = 0;
  for (const Tool& tool : kTools) {
    for (std::size_t i = 0; i < std::size(tool.files) && !tool.files[i].empty(); ++i) ++n;
  }
  return n;
}
static_assert(file_count() <= 64, "one bit per file name of the table");

// The table's file names by their bit, in the table's order.
constexpr std::array<std::string_view, file_count()> flat_files() {
  std::array<std::string_view, file_count()> files{};
  std::size_t n = 0;
  for (const Tool& tool : kTools) {
    for (std::size_t i = 0; i < std::size(tool.files) && !tool.files[i].empty(); ++i) {
      files[n++] = tool.files[i];
    }
  }
  return files;
}
constexpr auto kFiles = flat_files();

// The bits of the file names of each length: most names listed have a
// length none of them has, or another first character, and are passed over
// on a comparison or two.
constexpr std::size_t kLongest = 32;
struct SameLength {
  std::size_t count = 0;
  std::uint8_t bits[8] = {};
};
constexpr std::array<SameLength, kLongest> by_length() {
  std::array<SameLength, kLongest> table{};
  for (std::size_t bit = 0; bit < kFiles.size(); ++bit) {
    if (kFiles[bit] == kSourcePattern) continue;
    SameLength& group = table[kFiles[bit].size()];
    group.bits[group.count++] = static_cast<std::uint8_t>(bit);
  }
  return table;
}
constexpr auto kByLength = by_length();

// `name` (native) spells the ASCII `text`.
bool same(platform::PathView name, std::string_view text) {
  if (name.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (name[i] != static_cast<platform::PathString::value_type>(text[i])) return false;
  }
  return true;
}

bool is_source(platform::PathView name) {
  return name.size() > kSourceSuffix.size() &&
         same(name.substr(name.size() - kSourceSuffix.size()), kSourceSuffix);
}

constexpr std::string_view kSignature = "Signature: 8a477f597d28d172789f06886806bc55";
// A tag is the signature and a few comment lines.
constexpr std::size_t kTagCap = 4096;

}  // namespace

void ProjectFiles::note(platform::PathView name) {
  if (name.size() < kLongest) {
    const SameLength& candidates = kByLength[name.size()];
    for (std::size_t i = 0; i < candidates.count; ++i) {
      const std::uint8_t bit = candidates.bits[i];
      if (same(name, kFiles[bit])) seen_ |= std::uint64_t{1} << bit;
    }
  }
  if (is_source(name) && (source_.empty() || name < platform::PathView(source_))) {
    source_ = platform::PathString(name);
  }
}

std::string ProjectFiles::beside(platform::PathView folder) const {
  std::size_t bit = 0;
  for (const Tool& tool : kTools) {
    bool makes = false;
    for (std::size_t i = 0; i < std::size(tool.makes) && !tool.makes[i].empty(); ++i) {
      makes = makes || same(folder, tool.makes[i]);
    }
    for (std::string_view file : tool.files) {
      if (file.empty()) break;
      const std::size_t at = bit++;
      if (!makes) continue;
      if (file == kSourcePattern) {
        if (!source_.empty()) return platform::to_text_lossy(source_);
      } else if ((seen_ >> at & 1) != 0) {
        return std::string(file);
      }
    }
  }
  return {};
}

bool has_cache_tag(const platform::Dir& dir) {
  static const platform::PathString name = platform::to_native(kCacheTag);
  const platform::Outcome<std::string> text = platform::read_small_file(dir, name, kTagCap);
  return text && std::string_view(*text).substr(0, kSignature.size()) == kSignature;
}

std::span<const std::string_view> built_in_names() {
  return kBuiltIn;
}

}  // namespace trovella::engine
