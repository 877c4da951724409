// Where the catalogue looks for each tool's cache, on each system, from the
// environment alone; and who is said to hold a cache.
#include "engine/caches.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace trovella::engine {
namespace {

using platform::HostOs;

using Env = std::map<std::string, std::string>;

// Runs the lookup against a plain map instead of the process's own environment, so the rules of
// all three systems can be tested on one host. The result is a multimap because one catalogue line
// can give several paths.
std::multimap<std::string, std::string> located(HostOs os, const Env& env) {
  std::multimap<std::string, std::string> out;
  for (const CacheLocation& l : cache_locations(os, [&](std::string_view name) {
         auto it = env.find(std::string(name));
         // Unset and empty must stay apart here: a missing name gives nullopt, while
         // {"CARGO_HOME", ""} gives an empty string, and it is left to cache_locations to treat
         // that as unset.
         return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
       })) {
    out.emplace(std::string(l.line->name), l.path);
  }
  return out;
}

// The paths of one catalogue line, in the order cache_locations gave them, since a multimap keeps
// equal keys in insertion order. A name the catalogue does not have gives an empty list too, so a
// case that expects {} needs its name spelled exactly as in the catalogue.
std::vector<std::string> where(HostOs os, const Env& env, const std::string& name) {
  std::vector<std::string> out;
  // Kept in a local because the iterators from equal_range point into it.
  const auto all = located(os, env);
  for (auto [it, end] = all.equal_range(name); it != end; ++it) out.push_back(it->second);
  return out;
}

using Paths = std::vector<std::string>;

// Each system's defaults, on the bases its environment gives: the home
// folder, XDG's folders (a relative one counts as unset), %LOCALAPPDATA%.
TEST(CacheLocations, DefaultsFollowEachSystemsBases) {
  struct Case {
    HostOs os;
    Env env;
    const char* name;
    Paths paths;
  };
  const Env linux_home{{"HOME", "/h"}};
  // The two bases lie on different drives, so an expected path shows which one was used: D: comes
  // from LOCALAPPDATA, C: from USERPROFILE.
  const Env win{{"USERPROFILE", "C:\\Users\\u"}, {"LOCALAPPDATA", "D:\\Local"}};
  // Edge cases among these: HOME "/h/" must not leave a double slash in "/h/.cache/pip"; with
  // XDG_DATA_HOME set, Yarn's global cache is looked for in two places, the XDG one first; without
  // LOCALAPPDATA, Windows falls back to AppData\Local below USERPROFILE; and Bazel has no location
  // on Windows.
  const Case cases[] = {
      {HostOs::kLinux, linux_home, "pip cache", {"/h/.cache/pip"}},
      {HostOs::kLinux, {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "pip cache", {"/x/pip"}},
      {HostOs::kLinux,
       {{"HOME", "/h/"}, {"XDG_CACHE_HOME", "rel"}},
       "pip cache",
       {"/h/.cache/pip"}},
      {HostOs::kLinux, linux_home, "pnpm store", {"/h/.local/share/pnpm/store"}},
      {HostOs::kLinux, {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, "pnpm store", {"/d/pnpm/store"}},
      {HostOs::kLinux, linux_home, "Yarn global cache", {"/h/.yarn/berry/cache"}},
      {HostOs::kLinux,
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}},
       "Yarn global cache",
       {"/d/yarn/berry/cache", "/h/.yarn/berry/cache"}},
      {HostOs::kLinux, linux_home, "Go module cache", {"/h/go/pkg/mod"}},
      {HostOs::kLinux, linux_home, "Cargo registry sources", {"/h/.cargo/registry/src"}},
      {HostOs::kLinux, linux_home, "Bazel output base", {"/h/.cache/bazel"}},
      {HostOs::kMacos, linux_home, "Go build cache", {"/h/Library/Caches/go-build"}},
      {HostOs::kMacos, linux_home, "sccache", {"/h/Library/Caches/Mozilla.sccache"}},
      {HostOs::kWindows, win, "npm cache", {"D:\\Local\\npm-cache\\_cacache"}},
      {HostOs::kWindows, win, "Gradle caches", {"C:\\Users\\u\\.gradle\\caches"}},
      {HostOs::kWindows, win, "pip cache", {"D:\\Local\\pip\\Cache"}},
      {HostOs::kWindows, win, "sccache", {"D:\\Local\\Mozilla\\sccache"}},
      {HostOs::kWindows,
       {{"USERPROFILE", "C:\\Users\\u"}},
       "Go build cache",
       {"C:\\Users\\u\\AppData\\Local\\go-build"}},
      {HostOs::kWindows, win, "Bazel output base", {}},
  };
  for (const Case& c : cases) {
    // Compares whole lists, so an extra path or a changed order fails as well as a missing one.
    EXPECT_EQ(where(c.os, c.env, c.name), c.paths) << c.name;
  }
}

// A variable that moves a cache decides alone: an empty one counts as
// unset; a relative one names no folder, so the cache is looked for
// nowhere (not at its default either); GOPATH's first folder counts.
TEST(CacheLocations, AVariableDecidesAlone) {
  struct Case {
    HostOs os;
    Env env;
    const char* name;
    Paths paths;
  };
  // The more specific variable wins and is used as it stands: GOMODCACHE=/m gives "/m", not
  // "/m/pkg/mod", though GOPATH is set too. GOPATH is split at ":" on Linux but at ";" on Windows,
  // where the drive's colon must survive: "E:\g;F:\g" gives E:\g\pkg\mod. Playwright's "0" is no
  // absolute path and gives nothing; on Windows a \\server\share path counts as absolute, a path
  // without a drive such as \pk does not.
  const Case cases[] = {
      {HostOs::kLinux,
       {{"HOME", "/h"}, {"CARGO_HOME", "/c"}},
       "Cargo git checkouts",
       {"/c/git/checkouts"}},
      {HostOs::kLinux,
       {{"HOME", "/h"}, {"CARGO_HOME", ""}},
       "Cargo git checkouts",
       {"/h/.cargo/git/checkouts"}},
      {HostOs::kLinux, {{"HOME", "/h"}, {"CARGO_HOME", "c"}}, "Cargo git checkouts", {}},
      {HostOs::kLinux, {{"HOME", "/h"}, {"GOPATH", "/g1:/g2"}}, "Go module cache", {"/g1/pkg/mod"}},
      {HostOs::kLinux,
       {{"HOME", "/h"}, {"GOPATH", "/g"}, {"GOMODCACHE", "/m"}},
       "Go module cache",
       {"/m"}},
      {HostOs::kWindows,
       {{"USERPROFILE", "C:\\u"}, {"GOPATH", "E:\\g;F:\\g"}},
       "Go module cache",
       {"E:\\g\\pkg\\mod"}},
      {HostOs::kLinux, {{"HOME", "/h"}, {"HF_HOME", "/hf"}}, "Hugging Face hub", {"/hf/hub"}},
      {HostOs::kLinux,
       {{"HOME", "/h"}, {"HF_HOME", "/hf"}, {"HF_HUB_CACHE", "/hub"}},
       "Hugging Face hub",
       {"/hub"}},
      {HostOs::kLinux, {{"HOME", "/h"}, {"npm_config_cache", "/n"}}, "npm cache", {"/n/_cacache"}},
      {HostOs::kLinux,
       {{"HOME", "/h"}, {"PLAYWRIGHT_BROWSERS_PATH", "0"}},
       "Playwright browsers",
       {}},
      {HostOs::kWindows,
       {{"USERPROFILE", "C:\\u"}, {"NUGET_PACKAGES", "\\\\srv\\pk"}},
       "NuGet packages",
       {"\\\\srv\\pk"}},
      {HostOs::kWindows,
       {{"USERPROFILE", "C:\\u"}, {"NUGET_PACKAGES", "\\pk"}},
       "NuGet packages",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(where(c.os, c.env, c.name), c.paths) << c.name;
  }
}

// Without a home folder (unset, empty, relative) only what a variable names
// from the top is looked for.
TEST(CacheLocations, WithoutAHomeOnlyVariablesCount) {
  for (const Env& env : {Env{}, Env{{"HOME", ""}}, Env{{"HOME", "home"}}}) {
    Env with = env;
    with["PIP_CACHE_DIR"] = "/p";
    with["XDG_CACHE_HOME"] = "/x";
    const auto all = located(HostOs::kLinux, with);
    for (const auto& [name, path] : all) {
      EXPECT_EQ(path.rfind("/", 0), 0u) << name << " " << path;
      // The relative HOME is the word "home", so finding it in a path would mean that the value
      // was used as a base after all.
      EXPECT_EQ(path.find("home"), std::string::npos) << name << " " << path;
    }
    EXPECT_EQ(where(HostOs::kLinux, with, "pip cache"), Paths{"/p"});
    // An absolute XDG_CACHE_HOME is a base of its own and serves without a home; Maven has no such
    // variable set here and so gets no path.
    EXPECT_EQ(where(HostOs::kLinux, with, "uv cache"), Paths{"/x/uv"});
    EXPECT_TRUE(where(HostOs::kLinux, with, "Maven repository").empty());
  }
}

// Every line says what it costs, and names no folder that is an install or
// a person's own.
TEST(CacheLocations, TheCatalogueOffersNoInstallOrSettings) {
  std::set<std::string> names;
  for (const CacheLine& line : tool_cache_catalogue()) {
    EXPECT_TRUE(line.cost == "download" || line.cost == "rebuild") << line.name;
    // Names must be unique: insert reports false for a second line of the same name, and where()
    // would mix the paths of both.
    EXPECT_TRUE(names.insert(std::string(line.name)).second) << line.name;
  }
  // These are searched for anywhere in the path, so neither such a folder nor anything below it
  // may be offered.
  for (const auto& [name, path] : located(HostOs::kLinux, {{"HOME", "/h"}})) {
    for (const char* never :
         {"/h/.cargo/bin", "/h/.rustup", "/h/.local/share/uv", "pipx", "/h/.gradle/init.d",
          "virtualenvs", ".conda", "/h/.android", "containers", "docker"}) {
      EXPECT_EQ(path.find(never), std::string::npos) << name << " " << path;
    }
    // The tools' own folders are compared whole, because caches below them, such as
    // /h/.cargo/registry/src, are rightly offered.
    EXPECT_NE(path, "/h/.cargo");
    EXPECT_NE(path, "/h/.gradle");
    EXPECT_NE(path, "/h/.m2");
    EXPECT_NE(path, "/h/.cache");
  }
}

platform::UserProcess process(std::uint64_t pid, std::string name, std::vector<std::string> args,
                              std::vector<std::string> files = {}) {
  platform::UserProcess p;
  p.pid = pid;
  p.name = std::move(name);
  p.args = std::move(args);
  p.open_files = std::move(files);
  return p;
}

// A process that holds a file of the cache (or the tool's lock beside it)
// comes first, by its own name or its part in the tool's work; else any
// process of the tool; else nobody.
TEST(CacheInUse, HoldersFirstThenTheToolsProcesses) {
  // Each pid occurs once, so the expected text shows exactly which process was chosen. Processes
  // 12 and 16 run under an interpreter's name and can be told as npm and pip only by their
  // arguments.
  const std::vector<platform::UserProcess> processes{
      process(10, "bash", {"bash"}),
      process(11, "java",
              {"java", "-cp", "x.jar", "org.gradle.launcher.daemon.bootstrap.GradleDaemon", "8.5"}),
      process(12, "node", {"node", "/usr/lib/node_modules/npm/bin/npm-cli.js", "install"}),
      process(13, "vim", {"vim"}, {"/h/.m2/repository/org/x.pom"}),
      process(14, "rust-analyzer", {"rust-analyzer"}, {"/h/.cargo/.package-cache"}),
      process(15, "java", {"java", "org.codehaus.plexus.classworlds.launcher.Launcher"}),
      process(16, "python3", {"python3", "-m", "pip", "install", "x"}),
  };
  struct Case {
    const char* tool;
    const char* path;
    // Relative to the cache folder, empty when the tool has none: "../../.package-cache" from
    // /h/.cargo/registry/cache is /h/.cargo/.package-cache, which process 14 has open.
    const char* lock;
    const char* said;
  };
  // For /h/.m2/repository vim (13) is named before Maven's own process (15), because it holds a
  // file there. With /h/.m2/repo the same open file shares only the leading letters, not the
  // folder, so the answer falls back to 15. The second Cargo case has no lock and no file held,
  // and rust-analyzer does not count as a Cargo process, so nobody is named.
  const Case cases[] = {
      {"Gradle", "/h/.gradle/caches", "", "gradle daemon (pid 11)"},
      {"npm", "/h/.npm/_cacache", "", "npm (pid 12)"},
      {"Maven", "/h/.m2/repository", "", "vim (pid 13)"},
      {"Maven", "/h/.m2/repo", "", "maven (pid 15)"},
      {"Cargo", "/h/.cargo/registry/cache", "../../.package-cache", "rust-analyzer (pid 14)"},
      {"Cargo", "/h/.cargo/registry/cachex", "", ""},
      {"pip", "/h/.cache/pip", "", "pip (pid 16)"},
      {"uv", "/h/.cache/uv", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache_in_use(c.tool, c.path, c.lock, processes), c.said) << c.tool << " " << c.path;
  }
}

}  // namespace
}  // namespace trovella::engine
