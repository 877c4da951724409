// The tools' caches: the catalogue, where its lines lie for this user, and
// their measuring on the scan's own pool.
#include "engine/caches.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/measuring.h"
#include "engine/walk/budget.h"
#include "engine/walk/identity.h"
#include "engine/walk/paths.h"
#include "engine/walk/sizes.h"

namespace trovella::engine {

namespace {

using platform::HostOs;

// These helpers keep the catalogue's lines short and constant. `rel` is written with "/" for all
// systems; join() turns it into the host's separator.
constexpr CachePlace home(std::string_view rel) {
  return {CacheBase::kHome, rel};
}
constexpr CachePlace xdg_cache(std::string_view rel) {
  return {CacheBase::kXdgCache, rel};
}
constexpr CachePlace xdg_data(std::string_view rel) {
  return {CacheBase::kXdgData, rel};
}
// Unlike xdg_data, this has no fallback below the home folder: unless XDG_DATA_HOME holds an
// absolute path, the place is left out.
constexpr CachePlace xdg_data_set(std::string_view rel) {
  return {CacheBase::kXdgDataSet, rel};
}
constexpr CachePlace local_app_data(std::string_view rel) {
  return {CacheBase::kLocalAppData, rel};
}

// What losing a cache costs its user: fetching the content again, or making it again on this
// machine. The word goes into the report as it stands.
constexpr char kDownload[] = "download";
constexpr char kRebuild[] = "rebuild";
// Cargo holds it locked while it reads or writes any of its caches.
constexpr char kCargoLock[] = "../../.package-cache";

// One line per folder a tool fills again by itself. What is an install or
// holds a person's state is never here: rustup's toolchains, Cargo's bin/
// and its credentials and config, pipx's and uv's tools and Pythons, conda
// environments, Android's virtual devices, Docker's and Podman's data roots
// (a database, not files to remove), Xcode's archives, Gradle's
// gradle.properties and init.d, Maven's settings.xml. Tools that keep such
// things beside their caches (Cargo, Gradle, Maven, NuGet, Poetry) have
// lines for the cache sub-folders only.
constexpr std::array kCatalogue{
    CacheLine{"npm",
              "npm cache",
              kDownload,
              {home(".npm/_cacache")},
              {local_app_data("npm-cache/_cacache")},
              {home(".npm/_cacache")},
              {{{"npm_config_cache", "_cacache"}, {"NPM_CONFIG_CACHE", "_cacache"}}},
              ""},
    CacheLine{"Yarn",
              "Yarn cache",
              kDownload,
              {xdg_cache("yarn")},
              {local_app_data("Yarn/Cache")},
              {home("Library/Caches/Yarn")},
              {{{"YARN_CACHE_FOLDER", ""}}},
              ""},
    CacheLine{"Yarn",
              "Yarn global cache",
              kDownload,
              {xdg_data_set("yarn/berry/cache"), home(".yarn/berry/cache")},
              {local_app_data("Yarn/Berry/cache")},
              {home(".yarn/berry/cache")},
              {{{"YARN_GLOBAL_FOLDER", "cache"}}},
              ""},
    CacheLine{"pnpm",
              "pnpm store",
              kDownload,
              {xdg_data("pnpm/store")},
              {local_app_data("pnpm/store")},
              {home("Library/pnpm/store")},
              {{{"npm_config_store_dir", ""}, {"PNPM_HOME", "store"}}},
              ""},
    CacheLine{"Bun",
              "Bun cache",
              kDownload,
              {home(".bun/install/cache")},
              {home(".bun/install/cache")},
              {home(".bun/install/cache")},
              {{{"BUN_INSTALL_CACHE_DIR", ""}, {"BUN_INSTALL", "install/cache"}}},
              ""},
    CacheLine{"Cargo",
              "Cargo registry downloads",
              kDownload,
              {home(".cargo/registry/cache")},
              {home(".cargo/registry/cache")},
              {home(".cargo/registry/cache")},
              {{{"CARGO_HOME", "registry/cache"}}},
              kCargoLock},
    CacheLine{"Cargo",
              "Cargo registry sources",
              kRebuild,
              {home(".cargo/registry/src")},
              {home(".cargo/registry/src")},
              {home(".cargo/registry/src")},
              {{{"CARGO_HOME", "registry/src"}}},
              kCargoLock},
    CacheLine{"Cargo",
              "Cargo registry index",
              kDownload,
              {home(".cargo/registry/index")},
              {home(".cargo/registry/index")},
              {home(".cargo/registry/index")},
              {{{"CARGO_HOME", "registry/index"}}},
              kCargoLock},
    CacheLine{"Cargo",
              "Cargo git repositories",
              kDownload,
              {home(".cargo/git/db")},
              {home(".cargo/git/db")},
              {home(".cargo/git/db")},
              {{{"CARGO_HOME", "git/db"}}},
              kCargoLock},
    CacheLine{"Cargo",
              "Cargo git checkouts",
              kRebuild,
              {home(".cargo/git/checkouts")},
              {home(".cargo/git/checkouts")},
              {home(".cargo/git/checkouts")},
              {{{"CARGO_HOME", "git/checkouts"}}},
              kCargoLock},
    CacheLine{"pip",
              "pip cache",
              kDownload,
              {xdg_cache("pip")},
              {local_app_data("pip/Cache")},
              {home("Library/Caches/pip")},
              {{{"PIP_CACHE_DIR", ""}}},
              ""},
    // Its cache only: uv's tools and Pythons lie elsewhere and stay.
    CacheLine{"uv",
              "uv cache",
              kDownload,
              {xdg_cache("uv")},
              {local_app_data("uv/cache")},
              {xdg_cache("uv")},
              {{{"UV_CACHE_DIR", ""}}},
              ""},
    // Poetry's cache folder also holds its virtualenvs: environments, left alone.
    CacheLine{"Poetry",
              "Poetry cache",
              kDownload,
              {xdg_cache("pypoetry/cache")},
              {local_app_data("pypoetry/Cache/cache")},
              {home("Library/Caches/pypoetry/cache")},
              {{{"POETRY_CACHE_DIR", "cache"}}},
              ""},
    CacheLine{"Poetry",
              "Poetry artifacts",
              kDownload,
              {xdg_cache("pypoetry/artifacts")},
              {local_app_data("pypoetry/Cache/artifacts")},
              {home("Library/Caches/pypoetry/artifacts")},
              {{{"POETRY_CACHE_DIR", "artifacts"}}},
              ""},
    CacheLine{"Go",
              "Go module cache",
              kDownload,
              {home("go/pkg/mod")},
              {home("go/pkg/mod")},
              {home("go/pkg/mod")},
              {{{"GOMODCACHE", ""}, {"GOPATH", "pkg/mod", true}}},
              ""},
    CacheLine{"Go",
              "Go build cache",
              kRebuild,
              {xdg_cache("go-build")},
              {local_app_data("go-build")},
              {home("Library/Caches/go-build")},
              {{{"GOCACHE", ""}}},
              ""},
    CacheLine{"Gradle",
              "Gradle caches",
              kDownload,
              {home(".gradle/caches")},
              {home(".gradle/caches")},
              {home(".gradle/caches")},
              {{{"GRADLE_USER_HOME", "caches"}}},
              ""},
    CacheLine{"Gradle",
              "Gradle wrapper distributions",
              kDownload,
              {home(".gradle/wrapper/dists")},
              {home(".gradle/wrapper/dists")},
              {home(".gradle/wrapper/dists")},
              {{{"GRADLE_USER_HOME", "wrapper/dists"}}},
              ""},
    CacheLine{"Gradle",
              "Gradle daemon logs",
              kRebuild,
              {home(".gradle/daemon")},
              {home(".gradle/daemon")},
              {home(".gradle/daemon")},
              {{{"GRADLE_USER_HOME", "daemon"}}},
              ""},
    CacheLine{"Maven",
              "Maven repository",
              kDownload,
              {home(".m2/repository")},
              {home(".m2/repository")},
              {home(".m2/repository")},
              {},
              ""},
    CacheLine{"NuGet",
              "NuGet packages",
              kDownload,
              {home(".nuget/packages")},
              {home(".nuget/packages")},
              {home(".nuget/packages")},
              {{{"NUGET_PACKAGES", ""}}},
              ""},
    CacheLine{"NuGet",
              "NuGet HTTP cache",
              kDownload,
              {xdg_data("NuGet/v3-cache"), xdg_data("NuGet/http-cache")},
              {local_app_data("NuGet/v3-cache"), local_app_data("NuGet/http-cache")},
              {home(".local/share/NuGet/v3-cache"), home(".local/share/NuGet/http-cache")},
              {{{"NUGET_HTTP_CACHE_PATH", ""}}},
              ""},
    CacheLine{"NuGet",
              "NuGet plugins cache",
              kRebuild,
              {xdg_data("NuGet/plugins-cache")},
              {local_app_data("NuGet/plugins-cache")},
              {home(".local/share/NuGet/plugins-cache")},
              {{{"NUGET_PLUGINS_CACHE_PATH", ""}}},
              ""},
    CacheLine{"Playwright",
              "Playwright browsers",
              kDownload,
              {xdg_cache("ms-playwright")},
              {local_app_data("ms-playwright")},
              {home("Library/Caches/ms-playwright")},
              {{{"PLAYWRIGHT_BROWSERS_PATH", ""}}},
              ""},
    CacheLine{"Puppeteer",
              "Puppeteer browsers",
              kDownload,
              {home(".cache/puppeteer")},
              {home(".cache/puppeteer")},
              {home(".cache/puppeteer")},
              {{{"PUPPETEER_CACHE_DIR", ""}}},
              ""},
    CacheLine{"Hugging Face",
              "Hugging Face hub",
              kDownload,
              {xdg_cache("huggingface/hub")},
              {home(".cache/huggingface/hub")},
              {xdg_cache("huggingface/hub")},
              {{{"HF_HUB_CACHE", ""}, {"HUGGINGFACE_HUB_CACHE", ""}, {"HF_HOME", "hub"}}},
              ""},
    CacheLine{"ccache",
              "ccache",
              kRebuild,
              {xdg_cache("ccache")},
              {local_app_data("ccache")},
              {home("Library/Caches/ccache")},
              {{{"CCACHE_DIR", ""}}},
              ""},
    CacheLine{"sccache",
              "sccache",
              kRebuild,
              {xdg_cache("sccache")},
              {local_app_data("Mozilla/sccache")},
              {home("Library/Caches/Mozilla.sccache")},
              {{{"SCCACHE_DIR", ""}}},
              ""},
    CacheLine{"Bazel",
              "Bazel output base",
              kRebuild,
              {xdg_cache("bazel")},
              {},
              {home("Library/Caches/bazel")},
              {},
              ""},
};

char separator(HostOs os) {
  return os == HostOs::kWindows ? '\\' : '/';
}

// On POSIX a backslash is an ordinary character in a file name, so it separates on Windows only.
bool is_separator(HostOs os, char c) {
  return c == '/' || (os == HostOs::kWindows && c == '\\');
}

// A path from the top: "/..." on POSIX; "X:\..." or "\\server\..." on Windows.
bool is_absolute(HostOs os, std::string_view p) {
  if (os != HostOs::kWindows) return !p.empty() && p[0] == '/';
  // Setting bit 0x20 lowers an ASCII letter, so "C" and "c" both pass. The separator after the
  // colon is required: "C:foo" is relative to the drive's current folder and is refused.
  const bool drive = p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') &&
                     p[1] == ':' && is_separator(os, p[2]);
  const bool unc = p.size() >= 3 && is_separator(os, p[0]) && is_separator(os, p[1]);
  return drive || unc;
}

// `base` must not be empty, as its last character is read. Trailing separators are dropped first,
// but a lone one stays, so "/" with "x" gives "/x", and "/a//" with "x" gives "/a/x".
std::string join(HostOs os, std::string base, std::string_view rel) {
  while (base.size() > 1 && is_separator(os, base.back())) base.pop_back();
  if (rel.empty()) return base;
  if (!is_separator(os, base.back())) base += separator(os);
  for (char c : rel) base += c == '/' ? separator(os) : c;
  return base;
}

// An absolute value of `name`, else nullopt.
std::optional<std::string> absolute_var(HostOs os, const EnvLookup& env, std::string_view name) {
  // An empty value fails is_absolute as well, so unset, empty and relative values all look the
  // same to the caller.
  std::optional<std::string> value = env(name);
  if (!value || !is_absolute(os, *value)) return std::nullopt;
  return value;
}

// The folder a place is counted from, or nullopt when it cannot be told, in which case
// cache_locations drops that place. A relative value in one of the variables is ignored as if it
// were unset.
std::optional<std::string> base_folder(HostOs os, const EnvLookup& env,
                                       const std::optional<std::string>& home_folder,
                                       CacheBase base) {
  // Without a known home folder there is nothing to fall back on, and the place is dropped rather
  // than guessed.
  const auto below_home = [&](std::string_view rel) -> std::optional<std::string> {
    if (!home_folder) return std::nullopt;
    return join(os, *home_folder, rel);
  };
  switch (base) {
    case CacheBase::kNone:
      return std::nullopt;
    case CacheBase::kHome:
      return home_folder;
    case CacheBase::kXdgCache:
      if (auto v = absolute_var(os, env, "XDG_CACHE_HOME")) return v;
      return below_home(".cache");
    case CacheBase::kXdgData:
      if (auto v = absolute_var(os, env, "XDG_DATA_HOME")) return v;
      return below_home(".local/share");
    case CacheBase::kXdgDataSet:
      return absolute_var(os, env, "XDG_DATA_HOME");
    case CacheBase::kLocalAppData:
      if (auto v = absolute_var(os, env, "LOCALAPPDATA")) return v;
      return below_home("AppData/Local");
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return std::nullopt;
}

// The reference points into the line passed in, so it is good for as long as that line is. Linux's
// places also serve for a value the switch does not name.
const std::array<CachePlace, 2>& places_on(HostOs os, const CacheLine& line) {
  switch (os) {
    case HostOs::kWindows:
      return line.windows_places;
    case HostOs::kMacos:
      return line.macos_places;
    case HostOs::kLinux:
      break;
  }
  return line.linux_places;
}

// `inner` is `outer` or lies below it, compared by components.
bool lies_within(const platform::PathString& inner, const platform::PathString& outer) {
  const auto in = platform::path_components(inner);
  const auto out = platform::path_components(outer);
  // The sizes are compared first, because std::equal reads as many parts of `in` as `out` has.
  // Whole parts have to match: "/a/bc" does not lie within "/a/b".
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// Where the folder at `location` really is: a link there followed (with
// the links above it), never one below.
struct Resolved {
  // Points into the constant catalogue, so it stays valid however often this struct is moved.
  const CacheLine* line = nullptr;
  platform::PathString path;    // the real folder
  platform::PathString parent;  // the folder it lies in
  platform::DirId parent_dir_id;
  platform::DirId id;
  std::string parent_id;  // the parent's identity as a cleanup checks it (root_id)
};

// Follows the links of a location to the real folder, then takes its identity through an open
// handle on its parent. Gives nullopt when the folder is missing, cannot be opened or is not a
// plain folder; run_tool_caches leaves such locations out without a message.
std::optional<Resolved> resolve(const CacheLocation& location) {
  const platform::PathString native = platform::to_native(location.path);
  std::optional<platform::PathString> real = platform::canonical_path(native);
  if (!real) return std::nullopt;
  const auto parts = platform::path_components(*real);
  // The parent is built from all parts but the last, so at least two are needed.
  if (parts.size() < 2) return std::nullopt;  // a root is nobody's cache
  platform::PathString parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) platform::join_path(parent, parts[i]);
  const platform::PathView name = parts.back();
  // The path is already canonical, so a link met in its place now must have come since; it is not
  // followed.
  platform::Outcome<platform::Dir> dir = platform::open_dir(parent, platform::Follow::kNo);
  if (!dir) return std::nullopt;
  // Both identities of the parent, and the child's below, come from this one handle. Looking the
  // path up again for each could mix the identities of different folders if something were renamed
  // in between.
  const std::optional<platform::DirId> parent_dir_id = platform::dir_id(*dir);
  const std::optional<platform::RootId> parent_id = platform::root_identity(*dir);
  // A file, a FIFO, a link swapped in since, a mount point: no cache here.
  platform::Outcome<platform::DirId> id = platform::plain_subdir_id(*dir, name);
  // All three are needed later: the parent's DirId when it is opened again for measuring, the
  // child's for the walk, and the RootId for the report.
  if (!id || !parent_dir_id || !parent_id) return std::nullopt;
  Resolved r;
  r.line = location.line;
  r.parent = std::move(parent);
  // Copied from r.parent, since the local `parent` has been moved from by now.
  r.path = r.parent;
  platform::join_path(r.path, name);
  r.parent_dir_id = *parent_dir_id;
  r.id = *id;
  r.parent_id = platform::text_of_root_id(*parent_id);
  return r;
}

// Like lies_within, but on plain text, for the paths processes report. The bytes must match
// exactly, case included, and either slash counts as a separator whatever the host. An empty
// `folder` holds nothing, and an empty `path` lies in nothing.
bool text_within(std::string_view path, std::string_view folder) {
  if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0)
    return false;
  // The prefix must end at a separator: "/c/pip/x" lies within "/c/pip", but "/c/pipx" does not.
  return path.size() == folder.size() || folder.back() == '/' || folder.back() == '\\' ||
         path[folder.size()] == '/' || path[folder.size()] == '\\';
}

// `path` + "/" + `rel`, with ".." parts taken back lexically.
std::string beside(std::string path, std::string_view rel) {
  // The separator is read off the path itself, so the result is spelled like the path and can be
  // compared with it as text.
  const char sep = path.find('\\') != std::string::npos ? '\\' : '/';
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    // Without a slash the length is npos, which takes all that is left; `rel` then becomes empty
    // and the loop ends.
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    if (part == "..") {
      const std::size_t cut = path.find_last_of("/\\");
      // Going up to the top or past it gives an empty path, which cache_in_use takes as "no lock
      // to look for".
      if (cut == std::string::npos || cut == 0) return {};
      // For "/u/.cargo/registry/cache" and "../../.package-cache", the two ".." parts leave
      // "/u/.cargo", and the result is "/u/.cargo/.package-cache".
      path.resize(cut);
    } else if (!part.empty() && part != ".") {
      path += sep;
      path.append(part);
    }
  }
  return path;
}

// Splits at either slash on all systems. A path without one is its own base name, and one that
// ends in a slash gives an empty name.
std::string basename_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The whole argument must be equal; one that merely contains `arg` does not count.
bool has_arg(const platform::UserProcess& p, std::string_view arg) {
  return std::find(p.args.begin(), p.args.end(), arg) != p.args.end();
}

// The script a runtime runs ("node /usr/lib/node_modules/npm/bin/npm-cli.js"):
// the base names of its first arguments.
bool runs_script(const platform::UserProcess& p, std::string_view stem) {
  // Argument 0 is the runtime itself. Looking at the next two lets one option stand before the
  // script, while later arguments, which belong to the script, cannot match by chance.
  for (std::size_t i = 1; i < p.args.size() && i < 3; ++i) {
    const std::string base = basename_of(p.args[i]);
    // For the stem "npm" this takes "npm", "npm-cli.js" and "npm.js", but not "npm-check", which
    // is another program.
    if (base == stem || base.rfind(std::string(stem) + "-cli", 0) == 0 ||
        base.rfind(std::string(stem) + ".", 0) == 0)
      return true;
  }
  return false;
}

}  // namespace

// The span looks at a constant with static lifetime, so callers may keep it and the pointers they
// take from it.
std::span<const CacheLine> tool_cache_catalogue() {
  return kCatalogue;
}

// Works out where each line's folders would be, from `os` and `env` alone and without touching the
// disk: the results need not exist, and may repeat or lie inside one another. resolve() and
// run_tool_caches sort that out.
std::vector<CacheLocation> cache_locations(HostOs os, const EnvLookup& env) {
  const char* home_var = os == HostOs::kWindows ? "USERPROFILE" : "HOME";
  const std::optional<std::string> home_folder = absolute_var(os, env, home_var);
  std::vector<CacheLocation> out;
  for (const CacheLine& line : kCatalogue) {
    // A variable that is set replaces the default places even when its value is unusable. With
    // PIP_CACHE_DIR set to "cache", a relative path, pip gets no location at all rather than a
    // default folder it is not using.
    bool moved = false;
    for (const CacheVariable& var : line.variables) {
      // The array has a fixed size; an empty name marks the end of the variables in use.
      if (var.name.empty()) break;
      std::optional<std::string> value = env(var.name);
      // An empty value counts as unset, and the line's next variable gets its turn.
      if (!value || value->empty()) continue;
      moved = true;
      if (var.path_list) {
        const char list_separator = os == HostOs::kWindows ? ';' : ':';
        // Only the first entry of a list is used: GOPATH "/a:/b" becomes "/a", and with its `rel`
        // "/a/pkg/mod". Without a separator find() gives npos, and the minimum keeps the whole
        // value.
        value->resize(std::min(value->size(), value->find(list_separator)));
      }
      if (is_absolute(os, *value)) out.push_back({&line, join(os, *value, var.rel)});
      // The variables stand in order of precedence: once one is set, those after it are not asked.
      break;
    }
    if (moved) continue;
    for (const CachePlace& place : places_on(os, line)) {
      // A place without a base ends the list, so a line with no places on this system, such as
      // Bazel's on Windows, adds nothing.
      if (place.base == CacheBase::kNone) break;
      if (std::optional<std::string> base = base_folder(os, env, home_folder, place.base)) {
        // There is no break here: a line with two places, such as NuGet's HTTP cache, offers both.
        out.push_back({&line, join(os, *base, place.rel)});
      }
    }
  }
  return out;
}

// Tells whether a process belongs to `tool`, and what to call it in the report. Tools with no rule
// here, such as Playwright, give nullopt; cache_in_use can then notice them only by the files and
// folders they hold.
std::optional<std::string> tool_process_label(std::string_view tool,
                                              const platform::UserProcess& p) {
  const std::string& n = p.name;
  // Java and Node programs run under their runtime's name, so being one is not enough: the rules
  // below also look at the arguments for the tool's main class or script.
  const bool java = n == "java" || basename_of(p.exe) == "java";
  const bool node = n == "node" || n == "nodejs" || basename_of(p.exe) == "node";
  if (tool == "Gradle") {
    // Asked before the general Gradle rule, so that a daemon, which may stay behind after a build,
    // is named as one.
    if (java && has_arg(p, "org.gradle.launcher.daemon.bootstrap.GradleDaemon"))
      return "gradle daemon";
    if (n == "gradle" || (java && (has_arg(p, "org.gradle.wrapper.GradleWrapperMain") ||
                                   has_arg(p, "org.gradle.launcher.GradleMain"))))
      return "gradle";
  } else if (tool == "Maven") {
    if (n == "mvn" || (java && has_arg(p, "org.codehaus.plexus.classworlds.launcher.Launcher")))
      return "maven";
  } else if (tool == "pip" && n.rfind("python", 0) == 0 &&
             std::adjacent_find(p.args.begin(), p.args.end(), [](const auto& a, const auto& b) {
               // "-m" and "pip" must stand next to each other, as in "python3 -m pip install x".
               // This test is part of the branch's condition, so a process that fails it still
               // reaches the table below, where "pip" and "pip3" are matched by name.
               return a == "-m" && b == "pip";
             }) != p.args.end()) {
    return "pip";
  } else if (tool == "npm" || tool == "pnpm" || tool == "Yarn") {
    // The catalogue writes "Yarn", while its process and scripts are in lower case; the stem
    // serves for matching and as the label.
    const std::string stem = tool == "Yarn" ? "yarn" : std::string(tool);
    if (n == stem || (node && runs_script(p, stem))) return stem;
  } else {
    // Tools whose process name alone is enough: the catalogue's name first, then the process's,
    // which is also the label.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNames{{
        {"Cargo", "cargo"},
        {"Go", "go"},
        {"Bun", "bun"},
        {"uv", "uv"},
        {"pip", "pip"},
        {"Poetry", "poetry"},
        {"sccache", "sccache"},
        {"ccache", "ccache"},
        {"Bazel", "bazel"},
        {"NuGet", "nuget"},
    }};
    for (const auto& [t, name] : kNames) {
      // "pip3" is accepted as well but labelled "pip", as the label comes from the table.
      if (t == tool && (n == name || (tool == "pip" && n == "pip3"))) return std::string(name);
    }
    // Bazel's server runs as a Java process, so its name would not match the table; the jar among
    // its arguments gives it away.
    if (tool == "Bazel" && java && p.args.size() > 0) {
      for (const std::string& a : p.args)
        if (a.find("A-server.jar") != std::string::npos) return "bazel server";
    }
  }
  return std::nullopt;
}

// Names one process that seems to be using the cache, or gives an empty string when none is found.
// `path` has to be absolute text in the form processes report theirs, because it is compared with
// them as text.
std::string cache_in_use(std::string_view tool, std::string_view path, std::string_view lock,
                         const std::vector<platform::UserProcess>& processes) {
  const std::string lock_path = lock.empty() ? std::string() : beside(std::string(path), lock);
  const auto said = [](const std::string& who, std::uint64_t pid) {
    return who + " (pid " + std::to_string(pid) + ")";
  };
  // All processes are checked for a real hold on the folder before the weaker sign, that the tool
  // is running at all, is considered. So the answer names the holder even if another process of
  // the tool comes earlier in the list.
  for (const platform::UserProcess& p : processes) {
    bool holds = text_within(p.exe, path) || text_within(p.cwd, path);
    for (const std::string& f : p.open_files) {
      if (holds) break;
      // An open file inside the cache counts, and so does the lock file itself, which lies outside
      // it and has to match exactly.
      holds = text_within(f, path) || (!lock_path.empty() && f == lock_path);
    }
    // The holder may be a program unrelated to the tool, such as a shell whose current folder is
    // in the cache; it then goes by its process name, as in "bash (pid 4120)".
    if (holds) return said(tool_process_label(tool, p).value_or(p.name), p.pid);
  }
  for (const platform::UserProcess& p : processes) {
    if (std::optional<std::string> label = tool_process_label(tool, p)) return said(*label, p.pid);
  }
  return {};
}

// Looks up the locations, resolves them to real folders, drops the ones that repeat or lie inside
// another, measures the rest in batches, and then asks which are in use. The order matters: nested
// folders must be gone before measuring, or their bytes would be counted twice in the total.
ToolCachesReport run_tool_caches(EmitterPtr emitter) {
  const HostOs os = platform::host_os();
  const std::vector<CacheLocation> locations = cache_locations(os, platform::environment);
  const char* home_var = os == HostOs::kWindows ? "USERPROFILE" : "HOME";
  std::optional<platform::PathString> home_folder;
  if (std::optional<std::string> h = platform::environment(home_var); h && is_absolute(os, *h)) {
    // Made canonical like the paths from resolve(), or a home folder reached through a link would
    // not match in the check below. If this fails, home_folder stays empty and that check is
    // skipped.
    home_folder = platform::canonical_path(platform::to_native(*h));
  }

  std::vector<Resolved> found;
  for (const CacheLocation& location : locations) {
    std::optional<Resolved> r = resolve(location);
    // The home folder, or a folder holding it, is never anybody's cache,
    // whatever a variable or a link says.
    if (!r || (home_folder && lies_within(*home_folder, r->path))) continue;
    found.push_back(std::move(*r));
  }
  // A cache inside another (a variable pointing into another tool's
  // folder) is counted once, in the outer one; the same folder twice, once.
  std::vector<bool> inner(found.size(), false);
  // Compares every pair, which is cheap for a list no longer than the catalogue's places. Of
  // nested folders the outermost stays, however deep the nesting goes.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t j = 0; j < found.size() && !inner[i]; ++j) {
      if (i == j || !lies_within(found[i].path, found[j].path)) continue;
      // Two equal paths lie within each other, so without the index test both would be dropped.
      // With the same folder at 0 and 3, only 3 is marked, and the earlier catalogue line keeps
      // it.
      inner[i] = found[i].path != found[j].path || j < i;
    }
  }
  std::vector<Resolved> kept;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Moved only after all comparisons are done, since those read the paths of every entry.
    if (!inner[i]) kept.push_back(std::move(found[i]));
  }

  // Each cache waiting for its walk holds its parent open: as many at once
  // as the descriptors a scan would leave free allow, the rest after them.
  const std::size_t free = platform::descriptors_free();
  const std::size_t needed = platform::scan_descriptors_needed();
  // With 1000 free and 100 needed, a batch is 800. With 150 free the subtraction would wrap
  // around, as the type is unsigned, so the test gives 1 instead. The batch must be at least 1, or
  // the loop would not advance.
  const std::size_t batch = std::max<std::size_t>(1, free > 2 * needed ? free - 2 * needed : 1);
  ScanReport measured;
  for (std::size_t first = 0; first < kept.size(); first += batch) {
    const platform::PathString no_root;  // no project holds them
    // Made anew for each batch and gone at its end, before the next batch opens its folders.
    Measuring measuring(no_root, *emitter, platform::walk_budget());
    measuring.skip_tracked();
    for (std::size_t i = first; i < kept.size() && i < first + batch; ++i) {
      const Resolved& r = kept[i];
      // Opened again, and only if it is still the folder looked up.
      platform::Outcome<platform::Dir> parent = platform::open_dir(r.parent, platform::Follow::kNo);
      // An identity that cannot be read is an empty optional, which is unequal to the stored one,
      // so that folder is skipped too.
      if (!parent || platform::dir_id(*parent) != std::optional<platform::DirId>(r.parent_dir_id))
        continue;
      // Shared, because the entry refers to the same handle twice, as `parent` and as `start`.
      auto dir = std::make_shared<const platform::Dir>(std::move(*parent));
      FoundDir f;
      f.path = r.path;
      f.parent = dir;
      f.start = dir;
      // The cache's name within the open parent, so that it goes with the handle rather than with
      // the full path.
      f.names.push_back(platform::path_components(r.path).back());
      // The identity seen by resolve(), handed on so the walk has it beside the name.
      f.id = r.id;
      // Vouched for by the catalogue: no cache tag need be asked.
      f.marker = std::string(r.line->tool);
      measuring.add(std::move(f));
    }
    ScanReport part = measuring.finish(0);
    // Only the folders are taken from a batch's report; the order across batches is made by the
    // sort below.
    for (CleanableDir& d : part.dirs) measured.dirs.push_back(std::move(d));
  }
  // Largest first. Stable, so that caches of equal size keep the order they were gathered in.
  std::stable_sort(measured.dirs.begin(), measured.dirs.end(),
                   [](const CleanableDir& a, const CleanableDir& b) { return a.bytes > b.bytes; });

  // Only where there is a cache to say it of: reading every process's open
  // files costs more than all else when the caches are small.
  const std::vector<platform::UserProcess> processes =
      measured.dirs.empty() ? std::vector<platform::UserProcess>{} : platform::user_processes(true);
  ToolCachesReport report;
  for (const CleanableDir& d : measured.dirs) {
    // The measured folders come back with their paths as text, so the catalogue line is found
    // again by turning the kept paths into text the same way. The paths in `kept` differ from one
    // another, since duplicates were dropped above.
    const auto it = std::find_if(kept.begin(), kept.end(), [&](const Resolved& r) {
      return platform::to_text_lossy(r.path) == d.path;
    });
    if (it == kept.end()) continue;
    ToolCache c;
    c.tool = std::string(it->line->tool);
    c.name = std::string(it->line->name);
    c.path = d.path;
    c.bytes = d.bytes;
    c.disk_bytes = d.disk_bytes;
    c.shared_bytes = d.shared_bytes;
    c.newest = d.newest;
    c.cost = std::string(it->line->cost);
    // Uses the real path, not the one a variable named. The lock is found from there as well: for
    // Cargo it is two folders above the cache.
    c.in_use = cache_in_use(c.tool, c.path, it->line->lock, processes);
    // The parent and its identity go together: the path says where the cache lies, and the
    // identity lets a later cleanup tell whether that is still the same folder.
    c.root = platform::to_text_lossy(it->parent);
    c.root_id = it->parent_id;
    // The total adds up `bytes`, not the size on disk, over the caches that made it into the
    // report.
    report.total_bytes = platform::add_sizes(report.total_bytes, c.bytes);
    report.caches.push_back(std::move(c));
  }
  return report;
}

std::string to_json(const ToolCachesReport& report) {
  using Json = nlohmann::ordered_json;
  // Made an array from the start, so a report without caches gives "[]" and not "null".
  Json caches = Json::array();
  for (const ToolCache& c : report.caches) {
    Json j;
    j["tool"] = c.tool;
    j["name"] = c.name;
    j["path"] = c.path;
    j["bytes"] = c.bytes;
    j["disk_bytes"] = c.disk_bytes;
    j["shared_bytes"] = c.shared_bytes;
    j["newest"] = c.newest;
    j["cost"] = c.cost;
    j["in_use"] = c.in_use;
    j["root"] = c.root;
    j["root_id"] = c.root_id;
    caches.push_back(std::move(j));
  }
  Json out;
  out["caches"] = std::move(caches);
  out["total_bytes"] = report.total_bytes;
  // On one line, with non-ASCII text left as it is. A path may hold bytes that are not valid
  // UTF-8; the default handler would throw on them, while this one writes the replacement
  // character.
  return out.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace trovella::engine
