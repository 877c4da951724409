/*
 * Builds a synthetic tree of developer projects from a seed and then turns a few of them into real
 * git repositories. make_corpus hands the work to a Builder, whose run adds projects of randomly
 * chosen kinds until the file budget is met. The project makers create their contents through dir,
 * mkdirs, file and link, which also keep the caller's CorpusStats up to date. Names, sizes and
 * choices come from one shared generator, so a draw added or removed changes what follows it for
 * the same seed. After the first failure those helpers do nothing, so the project makers need no
 * error checks of their own. The git step runs last because it needs the finished project list.
 */
#include "bench/corpus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace trovella::bench {

namespace {

// splitmix64: tiny, fast and identical everywhere, unlike the standard
// library's distributions, whose output differs between implementations.
class Rng final {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state is a plain counter stepped by an odd constant, so it passes through all 2^64
    // values before it repeats. The lines below scramble only the copy that is returned.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
  // True with probability percent/100.
  bool chance(unsigned percent) { return next() % 100 < percent; }
  // Log-uniform in [lo, hi]: many small values, a few large ones, as file
  // lengths and package sizes are.
  std::uint64_t log_range(std::uint64_t lo, std::uint64_t hi) {
    // The top 53 bits are as many as a double holds exactly, so u lies in [0, 1) and is never
    // rounded up to 1.
    double u = static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53);
    // Interpolating between the logarithms makes equal ratios equally likely: for 100 to 10,000, u
    // = 0.5 gives about 1,000. lo must be at least 1, as the logarithm of 0 is minus infinity.
    double v =
        std::exp(std::log(static_cast<double>(lo)) +
                 u * (std::log(static_cast<double>(hi)) - std::log(static_cast<double>(lo))));
    // Rounding in exp and log can leave v a little below lo, and the cast drops the fraction, so
    // the clamp restores the inclusive bounds.
    return std::clamp(static_cast<std::uint64_t>(v), lo, hi);
  }
  // Returns a reference into the array, so the array must outlive its use. N must not be 0, since
  // the remainder would divide by it.
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[next() % N];
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 32> kSyllables = {
    "lo",  "dash", "re",  "act",  "ex",  "press", "web",  "pack",   "ba",   "bel",  "core",
    "js",  "type", "es",  "lint", "pre", "tty",   "ch",   "alk",    "mo",   "ment", "ax",
    "ios", "rx",   "vue", "util", "fs",  "path",  "glob", "semver", "yaml", "uuid"};
// Entries with a slash are two levels deep, and an entry is drawn again and again, so run makes
// them with mkdirs rather than dir.
constexpr std::array<std::string_view, 8> kGroups = {"work",           "oss",     "clients/acme",
                                                     "clients/globex", "sandbox", "learning",
                                                     "archive/2023",   "tools"};

// Fills the string from the right with the lowest digits and drops higher ones: hex(0x1234, 2)
// gives "34" and hex(5, 4) gives "0005". One value has 16 digits at most, so asking for more only
// adds leading zeros.
std::string hex(std::uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = kDigits[v & 15];
    v >>= 4;
  }
  return s;
}

// Makes the tree and counts it along the way. It holds references to the options and the stats, so
// both must outlive it. One Builder serves one run, as the error state and the project list are
// not reset.
class Builder final {
 public:
  Builder(const CorpusOptions& options, CorpusStats& stats)
      : opt_(options), st_(stats), rng_(options.seed) {
    // One fixed block of pseudo-random bytes: file contents are slices of it.
    Rng fill(options.seed ^ 0xC0FFEEULL);
    // The block has its own generator, which keeps the sequence of rng_ independent of the block's
    // size. The steps of 8 fill it exactly because kPattern is a multiple of 8.
    for (std::size_t i = 0; i < kPattern; i += 8) {
      std::uint64_t v = fill.next();
      std::memcpy(pattern_.data() + i, &v, 8);
    }
  }

  bool run(const std::string& root) {
    // An existing root is an error, so a corpus is not mixed into an older tree. The parent of
    // root must already be there.
    if (::mkdir(root.c_str(), 0755) != 0) return fail("mkdir", root);
    ++st_.dirs;
    std::uint64_t n = 0;
    // The budget is tested between projects, so the last project may overshoot it, and the cache
    // made after the loop comes on top. A budget of 0 skips the loop and leaves just that cache.
    while (ok_ && st_.files < opt_.files) {
      std::string group = root + "/" + std::string(rng_.pick(kGroups));
      mkdirs(root, group);
      // word(2) repeats itself before long; the running number keeps two projects in one group
      // from having the same path, which dir would reject.
      std::string name = word(2) + "-" + std::to_string(n++);
      std::string proj = group + "/" + name;
      dir(proj);
      ++st_.projects;
      projects_.push_back(proj);
      // Whole percentages: 0.04 to 0.40 for a home folder, 0.30 to 3.00 otherwise. Smaller
      // projects use up the budget more slowly, so a home folder gets more of them.
      double scale = opt_.home ? static_cast<double>(rng_.log_range(4, 40)) / 100.0
                               : static_cast<double>(rng_.log_range(30, 300)) / 100.0;
      // Out of 20 draws, 7 stand for node, 3 for Rust, 5 for Python, 2 for Gradle, 1 for frontend
      // and 2 (18 and 19) for plain projects.
      switch (rng_.next() % 20) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
          node_project(proj, scale, rng_.chance(20));
          break;
        case 7:
        case 8:
        case 9:
          rust_project(proj, scale);
          break;
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
          python_project(proj, scale);
          break;
        case 15:
        case 16:
          gradle_project(proj, scale);
          break;
        case 17:
          frontend_project(proj, scale);
          break;
        default:
          plain_project(proj, scale);
      }
    }
    // One tool cache with a large flat directory: the measuring walk must
    // not hold per-file state for it.
    if (ok_) {
      std::string proj = root + "/sandbox/scratch";
      // The loop may have made the sandbox group already, which mkdirs accepts. The folder is left
      // out of projects_, so it is not picked as a git repository.
      mkdirs(root, proj);
      ++st_.projects;
      Target t(*this, proj + "/.cache");
      std::string flat = proj + "/.cache/thumbnails";
      dir(flat);
      // One file for each 50 of the budget, but at least 1,000: the default budget of 300,000
      // gives 6,000 files in this one directory.
      std::uint64_t count = std::max<std::uint64_t>(opt_.files / 50, 1000);
      for (std::uint64_t i = 0; ok_ && i < count; ++i)
        file(flat + "/" + hex(rng_.next(), 32) + ".png", rng_.log_range(200, 40'000));
    }
    return ok_;
  }

  const std::string& error() const { return error_; }
  const std::vector<std::string>& projects() const { return projects_; }

 private:
  static constexpr std::size_t kPattern = 1 << 20;
  // 2 MiB, twice the pattern block. Longer files get a length but no data.
  static constexpr std::uint64_t kMaxWritten = 2 << 20;

  // Marks a found directory: files below it count as inside a target.
  class Target final {
   public:
    // Makes the directory as well as marking it, so callers must not also call dir for that path.
    // Only the outermost live Target adds to target_dirs: a __pycache__ inside .venv raises the
    // depth from 1 to 2 and is not counted as a find of its own.
    Target(Builder& b, const std::string& path) : b_(b) {
      b_.dir(path);
      if (b_.target_depth_++ == 0) ++b_.st_.target_dirs;
    }
    // The mark ends with the enclosing scope, so the place where a Target is declared decides
    // which files count. A copy would lower the depth a second time, which is why copying is
    // disabled.
    ~Target() { --b_.target_depth_; }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

   private:
    Builder& b_;
  };

  // Keeps the first error and ignores later ones. It reads errno, so it has to be called before
  // another system call can overwrite it. The constant false lets run return the result directly.
  bool fail(const char* what, const std::string& path) {
    if (ok_) error_ = std::string(what) + " " + path + ": " + std::strerror(errno);
    ok_ = false;
    return false;
  }

  // Unlike mkdirs, this treats an existing directory as an error, since a clash of generated names
  // would merge two folders. It makes one level, so callers create parents first.
  void dir(const std::string& path) {
    if (!ok_) return;
    if (::mkdir(path.c_str(), 0755) != 0) {
      fail("mkdir", path);
      return;
    }
    ++st_.dirs;
  }

  // Creates every missing directory of `path` below the existing `base`.
  void mkdirs(const std::string& base, const std::string& path) {
    // base must be a leading part of path without a final slash. For base /r and path
    // /r/clients/acme the loop makes /r/clients and then /r/clients/acme.
    std::size_t pos = base.size();
    while (ok_ && pos < path.size()) {
      std::size_t next = path.find('/', pos + 1);
      if (next == std::string::npos) next = path.size();
      std::string part = path.substr(0, next);
      // A directory is counted when this call made it; one left by an earlier project gives EEXIST
      // and is passed over without being counted twice.
      if (::mkdir(part.c_str(), 0755) == 0) {
        ++st_.dirs;
      } else if (errno != EEXIST) {
        fail("mkdir", part);
      }
      pos = next;
    }
  }

  // A regular file of `size` bytes; with `sparse`, only the length is set
  // and no block is written.
  void file(const std::string& path, std::uint64_t size, bool sparse = false) {
    if (!ok_) return;
    // O_EXCL turns a repeated name into an error; without it the older file would be overwritten
    // and yet counted twice.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      fail("create", path);
      return;
    }
    bool good = true;
    // Larger files are left sparse: their blocks would only cost disk space
    // and time, while a scan reads lengths, not data.
    if (sparse || opt_.home || size > kMaxWritten) {
      // Sets the length of the still empty file. The gap reads as zeros, and written_bytes stays
      // as it was.
      good = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    } else {
      std::uint64_t left = size;
      // The contents start at a random place in the block and wrap round to its beginning:
      // 1,500,000 bytes from offset 1,000,000 are written as 48,576, then 1,048,576, then 402,848.
      // Sparse files skip this draw, so making a file sparse also shifts the draws after it.
      std::size_t at = static_cast<std::size_t>(rng_.next() % kPattern);
      while (good && left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPattern - at));
        // A short write counts as a failure and ends the loop.
        good = ::write(fd, pattern_.data() + at, n) == static_cast<ssize_t>(n);
        left -= n;
        at = 0;
      }
      st_.written_bytes += size;
    }
    if (!good) fail("write", path);
    ::close(fd);
    ++st_.files;
    st_.bytes += size;
    // Tests the depth instead of adding it, so a file below two nested Targets is counted once.
    if (target_depth_ > 0) {
      ++st_.files_in_targets;
      st_.bytes_in_targets += size;
    }
  }

  // The target is stored as plain text and need not exist. Links have a count of their own and add
  // nothing to files or bytes.
  void link(const std::string& target, const std::string& path) {
    if (!ok_) return;
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      fail("symlink", path);
      return;
    }
    ++st_.links;
  }

  // Two syllables give 32 * 32 = 1,024 combinations, so repeats are common. Names that could clash
  // get an index, random digits or a check with stat.
  std::string word(int syllables) {
    std::string w;
    for (int i = 0; i < syllables; ++i) w += rng_.pick(kSyllables);
    return w;
  }

  // The scale is applied after the draw, so the result may lie outside lo to hi, but it is at
  // least 1: a draw of 10 at scale 0.04 gives 0.4, which becomes 1.
  std::uint64_t scaled(std::uint64_t lo, std::uint64_t hi, double scale) {
    return std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(static_cast<double>(rng_.log_range(lo, hi)) * scale));
  }

  // A source tree: nested folders holding `count` files with extension `ext`.
  void source_tree(const std::string& path, std::uint64_t count, std::string_view ext,
                   int depth = 0) {
    dir(path);
    // A third of the files plus one stay at this level, and from depth 3 on all of them do, which
    // ends the recursion. With a count of 30, 11 stay here and 19 go to subfolders. Callers pass a
    // higher starting depth to get a flatter tree.
    std::uint64_t here = depth >= 3 ? count : count / 3 + 1;
    // For a count of 0 the line above gives 1; the cap keeps the unsigned subtraction below from
    // wrapping to a huge number.
    here = std::min(here, count);
    for (std::uint64_t i = 0; ok_ && i < here; ++i) {
      file(path + "/" + word(2) + std::to_string(i) + std::string(ext), rng_.log_range(80, 24'000));
    }
    std::uint64_t rest = count - here;
    if (rest == 0) return;
    // Capped at the number of files left, so no subfolder is made without a file.
    std::uint64_t subdirs = std::min<std::uint64_t>(rng_.range(2, 6), rest);
    for (std::uint64_t i = 0; ok_ && i < subdirs; ++i) {
      // Dividing what is left by the folders left makes the shares add up exactly: 19 files in 4
      // folders become 4, 5, 5 and 5.
      std::uint64_t share = rest / (subdirs - i);
      rest -= share;
      source_tree(path + "/" + word(2) + std::to_string(i), share, ext, depth + 1);
    }
  }

  // A .git folder: fan-out object directories full of small loose objects,
  // a pack, refs and hooks; none of it is a target, so discovery lists it all.
  void git_dir(const std::string& proj, std::uint64_t objects) {
    // The files have the names and plausible sizes of git's own but hold filler, so git cannot use
    // them. make_repositories replaces the folder where a working repository is needed.
    std::string g = proj + "/.git";
    dir(g);
    file(g + "/HEAD", 23);
    file(g + "/config", rng_.range(150, 400));
    file(g + "/description", 73);
    file(g + "/index", rng_.log_range(2'000, 400'000));
    dir(g + "/hooks");
    for (int i = 0; i < 13; ++i) {
      file(g + "/hooks/" + word(2) + std::to_string(i) + ".sample", rng_.range(400, 5'000));
    }
    dir(g + "/info");
    file(g + "/info/exclude", 240);
    dir(g + "/refs");
    dir(g + "/refs/heads");
    dir(g + "/refs/tags");
    dir(g + "/refs/remotes");
    dir(g + "/refs/remotes/origin");
    for (int i = 0, n = static_cast<int>(rng_.range(1, 8)); i < n; ++i) {
      file(g + "/refs/heads/" + word(2) + std::to_string(i), 41);
    }
    dir(g + "/logs");
    file(g + "/logs/HEAD", rng_.log_range(200, 50'000));
    dir(g + "/objects");
    dir(g + "/objects/info");
    dir(g + "/objects/pack");
    std::string pack = g + "/objects/pack/pack-" + hex(rng_.next(), 16) + hex(rng_.next(), 16);
    file(pack + ".pack", rng_.log_range(100'000, 60'000'000), rng_.chance(70));
    file(pack + ".idx", rng_.log_range(2'000, 2'000'000));
    // Records which of the 256 object folders exist, so each is made on first use and dir never
    // meets one twice.
    std::array<bool, 256> made{};
    for (std::uint64_t i = 0; ok_ && i < objects; ++i) {
      std::uint64_t h = rng_.next();
      // The low byte of h picks the folder and its next 24 bits end the file name. The name has 16
      // + 16 + 6 = 38 digits, which with the folder's 2 make the 40 of a SHA-1 object name.
      std::size_t fan = static_cast<std::size_t>(h & 255);
      std::string sub = g + "/objects/" + hex(fan, 2);
      if (!made[fan]) {
        dir(sub);
        made[fan] = true;
      }
      file(sub + "/" + hex(rng_.next(), 16) + hex(rng_.next(), 16) + hex(h >> 8, 6),
           rng_.log_range(30, 20'000));
    }
  }

  // One npm package inside a node_modules folder, sometimes with its own
  // nested node_modules.
  void npm_package(const std::string& nm, int nesting) {
    std::string name = word(rng_.chance(60) ? 2 : 3);
    std::string p = nm + "/" + name;
    if (rng_.chance(10)) {
      std::string scope = nm + "/@" + word(1);
      struct stat st {};
      // Several packages can share a scope, and dir rejects an existing path, so the scope is made
      // when stat does not find it.
      if (::stat(scope.c_str(), &st) != 0) dir(scope);
      p = scope + "/" + name;
    }
    struct stat st {};
    // With so few syllables a large node_modules soon repeats a name; a taken one gets random
    // digits, because dir would otherwise stop the whole run.
    if (::stat(p.c_str(), &st) == 0) {
      p += '-';  // appended in two steps: GCC 12 warns wrongly (-Wrestrict) on "-" + hex()
      p += hex(rng_.next(), 4);
    }
    dir(p);
    file(p + "/package.json", rng_.log_range(300, 4'000));
    if (rng_.chance(70)) file(p + "/README.md", rng_.log_range(500, 30'000));
    if (rng_.chance(80)) file(p + "/LICENSE", 1'070);
    file(p + "/index.js", rng_.log_range(100, 8'000));
    std::uint64_t libs = rng_.log_range(1, 60);
    if (libs > 3) {
      // Starting at depth 2 leaves room for one level of subfolders below lib.
      source_tree(p + "/lib", libs, ".js", 2);
    } else {
      for (std::uint64_t i = 0; i < libs; ++i)
        file(p + "/" + word(1) + std::to_string(i) + ".js", rng_.log_range(100, 30'000));
    }
    if (rng_.chance(30)) {
      dir(p + "/dist");
      for (int i = 0, n = static_cast<int>(rng_.range(1, 6)); i < n; ++i) {
        file(p + "/dist/" + word(2) + std::to_string(i) + ".min.js",
             rng_.log_range(1'000, 400'000));
      }
    }
    if (rng_.chance(25)) file(p + "/index.d.ts", rng_.log_range(200, 60'000));
    // Nesting 0 and 1 may recurse and 2 may not, so packages sit at most three deep and the
    // recursion ends.
    if (nesting < 2 && rng_.chance(15)) {
      std::string inner = p + "/node_modules";
      // A plain dir is enough, since the caller's Target for the outer node_modules is still open
      // and these files already count as inside it.
      dir(inner);
      for (int i = 0, n = static_cast<int>(rng_.range(1, 5)); i < n; ++i)
        npm_package(inner, nesting + 1);
    }
  }

  void node_modules(const std::string& proj, std::uint64_t packages) {
    std::string nm = proj + "/node_modules";
    Target t(*this, nm);
    file(nm + "/.package-lock.json", rng_.log_range(10'000, 900'000));
    dir(nm + "/.bin");
    for (std::uint64_t i = 0; ok_ && i < packages; ++i) npm_package(nm, 0);
    // Command links, as npm makes them: relative links to files in packages.
    for (int i = 0, n = static_cast<int>(rng_.range(2, 20)); i < n; ++i) {
      // The package name is drawn afresh rather than taken from the packages made above, so a link
      // may point at nothing.
      link("../" + word(2) + "/bin/cli.js", nm + "/.bin/" + word(2) + std::to_string(i));
    }
    if (rng_.chance(30)) {
      std::string c = nm + "/.cache";
      dir(c);
      std::string loader = c + "/babel-loader";
      dir(loader);
      for (std::uint64_t i = 0, n = rng_.log_range(20, 800); ok_ && i < n; ++i) {
        file(loader + "/" + hex(rng_.next(), 16) + ".json", rng_.log_range(200, 50'000));
      }
    }
  }

  // Bundler output: a few files, some of them large.
  void bundle_output(const std::string& path) {
    // This makes path itself, so assets can be created right below it.
    Target t(*this, path);
    dir(path + "/assets");
    for (int i = 0, n = static_cast<int>(rng_.range(3, 25)); i < n; ++i) {
      std::string base = path + "/assets/" + word(1) + "-" + hex(rng_.next(), 8);
      file(base + ".js", rng_.log_range(2'000, 3'000'000));
      if (rng_.chance(60))
        file(base + ".js.map", rng_.log_range(5'000, 9'000'000), rng_.chance(50));
    }
    file(path + "/index.html", rng_.range(400, 3'000));
  }

  void coverage(const std::string& proj) {
    Target t(*this, proj + "/coverage");
    file(proj + "/coverage/lcov.info", rng_.log_range(5'000, 2'000'000));
    source_tree(proj + "/coverage/lcov-report", rng_.log_range(10, 300), ".html", 1);
  }

  void node_project(const std::string& proj, double scale, bool monorepo) {
    file(proj + "/package.json", rng_.log_range(500, 4'000));
    file(proj + "/package-lock.json", rng_.log_range(20'000, 900'000));
    file(proj + "/README.md", rng_.log_range(300, 20'000));
    file(proj + "/tsconfig.json", rng_.range(200, 1'500));
    source_tree(proj + "/src", scaled(10, 400, scale), ".ts");
    git_dir(proj, scaled(50, 1'500, scale));
    node_modules(proj, scaled(10, 150, scale));
    // The Target in node_modules closed when that call returned, so dist is counted as a target
    // directory of its own.
    if (rng_.chance(50)) bundle_output(proj + "/dist");
    if (rng_.chance(25)) coverage(proj);
    if (rng_.chance(15)) {
      Target t(*this, proj + "/.next");
      source_tree(proj + "/.next/cache", scaled(50, 2'000, scale), ".pack");
      source_tree(proj + "/.next/server", scaled(10, 200, scale), ".js");
    }
    if (rng_.chance(8)) {
      Target t(*this, proj + "/.turbo");
      source_tree(proj + "/.turbo/cache", scaled(10, 300, scale), ".tar.zst");
    }
    if (rng_.chance(8)) {
      Target t(*this, proj + "/.parcel-cache");
      for (std::uint64_t i = 0, n = scaled(20, 600, scale); ok_ && i < n; ++i) {
        file(proj + "/.parcel-cache/" + hex(rng_.next(), 16), rng_.log_range(100, 200'000));
      }
    }
    if (monorepo) {
      std::string pkgs = proj + "/packages";
      dir(pkgs);
      for (int i = 0, n = static_cast<int>(rng_.range(2, 8)); ok_ && i < n; ++i) {
        std::string p = pkgs + "/" + word(2);
        struct stat st {};
        // A repeated name is skipped, not renamed, so a monorepo may end up with fewer packages
        // than were drawn.
        if (::stat(p.c_str(), &st) == 0) continue;
        dir(p);
        file(p + "/package.json", rng_.log_range(300, 2'000));
        source_tree(p + "/src", scaled(5, 200, scale), ".ts");
        if (rng_.chance(70)) node_modules(p, scaled(2, 40, scale));
        if (rng_.chance(60)) bundle_output(p + "/dist");
      }
    }
  }

  void rust_project(const std::string& proj, double scale) {
    file(proj + "/Cargo.toml", rng_.range(200, 2'000));
    file(proj + "/Cargo.lock", rng_.log_range(2'000, 200'000));
    source_tree(proj + "/src", scaled(5, 200, scale), ".rs");
    git_dir(proj, scaled(50, 1'500, scale));
    // Opened after the sources and the .git folder, which must stay outside it, and kept open to
    // the end of the method, so both profiles count as one target directory.
    Target t(*this, proj + "/target");
    file(proj + "/target/CACHEDIR.TAG", 177);
    int profiles = rng_.chance(30) ? 2 : 1;
    std::uint64_t crates = scaled(10, 120, scale);
    for (int pr = 0; ok_ && pr < profiles; ++pr) {
      std::string d = proj + "/target/" + (pr == 0 ? "debug" : "release");
      dir(d);
      dir(d + "/deps");
      dir(d + "/build");
      dir(d + "/.fingerprint");
      for (std::uint64_t c = 0; ok_ && c < crates; ++c) {
        // The same name is used under deps, .fingerprint and build, so the parts of one crate
        // match. The random digits keep crates with equal words apart.
        std::string crate = word(2) + "-" + hex(rng_.next(), 16);
        std::uint64_t rlib = rng_.log_range(10'000, 6'000'000);
        file(d + "/deps/lib" + crate + ".rlib", rlib, rlib > 500'000 && rng_.chance(70));
        file(d + "/deps/lib" + crate + ".rmeta", rng_.log_range(2'000, 2'000'000));
        file(d + "/deps/" + crate + ".d", rng_.log_range(200, 20'000));
        std::string fp = d + "/.fingerprint/" + crate;
        dir(fp);
        file(fp + "/lib-" + crate, 16);
        file(fp + "/lib-" + crate + ".json", rng_.log_range(300, 3'000));
        file(fp + "/dep-lib-" + crate, rng_.log_range(20, 2'000));
        if (rng_.chance(20)) {
          std::string b = d + "/build/" + crate;
          dir(b);
          file(b + "/output", rng_.log_range(10, 5'000));
          file(b + "/root-output", 80);
          // An empty file is valid: the write loop in file does not run, and the file still
          // counts.
          file(b + "/stderr", 0);
          dir(b + "/out");
          for (int i = 0, n = static_cast<int>(rng_.range(1, 20)); i < n; ++i) {
            file(b + "/out/" + word(2) + std::to_string(i) + ".rs", rng_.log_range(100, 500'000));
          }
        }
      }
      // Even the smallest value here is above kMaxWritten, so these binaries take up no data
      // blocks.
      std::uint64_t bin = rng_.log_range(3'000'000, 300'000'000);
      file(d + "/" + word(2), bin, bin > 20'000'000);
      // Only the debug profile gets this folder, as cargo leaves incremental compilation off for
      // release builds by default.
      if (pr == 0) {
        std::string inc = d + "/incremental";
        dir(inc);
        for (int u = 0, n = static_cast<int>(rng_.range(1, 4)); ok_ && u < n; ++u) {
          std::string s = inc + "/" + word(2) + "-" + hex(rng_.next(), 13);
          dir(s);
          s += "/s-" + hex(rng_.next(), 12);
          dir(s);
          file(s + "/dep-graph.bin", rng_.log_range(50'000, 5'000'000));
          file(s + "/query-cache.bin", rng_.log_range(50'000, 8'000'000), rng_.chance(50));
          file(s + "/work-products.bin", rng_.log_range(100, 10'000));
          for (std::uint64_t i = 0, m = scaled(20, 600, scale); ok_ && i < m; ++i) {
            file(s + "/" + hex(rng_.next(), 12) + "-cgu.0" + std::to_string(i) + ".rcgu.o",
                 rng_.log_range(1'000, 400'000));
          }
        }
      }
    }
  }

  // A Python package tree with a __pycache__ beside the sources of each
  // package folder (nested inside .venv these are not found on their own).
  void python_tree(const std::string& path, std::uint64_t count, bool caches, int depth = 0) {
    dir(path);
    file(path + "/__init__.py", rng_.log_range(1, 3'000));
    // Half of the modules plus one stay here, and from depth 2 on all of them: a count of 20
    // leaves 11 here and 9 for subfolders. The __init__.py of each folder comes on top of count.
    std::uint64_t here = depth >= 2 ? count : count / 2 + 1;
    here = std::min(here, count);
    // Remembers the module names so that each .pyc below matches a source file.
    std::vector<std::string> mods;
    for (std::uint64_t i = 0; ok_ && i < here; ++i) {
      mods.push_back(word(2) + std::to_string(i));
      file(path + "/" + mods.back() + ".py", rng_.log_range(100, 60'000));
    }
    if (caches && !mods.empty()) {
      // The Target closes before the recursion below, so outside a virtual environment the cache
      // of each subfolder is counted as a target directory of its own.
      Target t(*this, path + "/__pycache__");
      file(path + "/__pycache__/__init__.cpython-311.pyc", rng_.log_range(100, 3'000));
      for (const auto& m : mods) {
        file(path + "/__pycache__/" + m + ".cpython-311.pyc", rng_.log_range(150, 80'000));
      }
    }
    std::uint64_t rest = count - here;
    if (rest == 0) return;
    std::uint64_t subdirs = std::min<std::uint64_t>(rng_.range(1, 5), rest);
    for (std::uint64_t i = 0; ok_ && i < subdirs; ++i) {
      std::uint64_t share = rest / (subdirs - i);
      rest -= share;
      python_tree(path + "/" + word(2) + "_" + std::to_string(i), share, caches, depth + 1);
    }
  }

  void python_project(const std::string& proj, double scale) {
    file(proj + "/pyproject.toml", rng_.range(300, 3'000));
    file(proj + "/README.md", rng_.log_range(300, 20'000));
    std::string pkg = word(2);
    dir(proj + "/src");
    python_tree(proj + "/src/" + pkg, scaled(5, 200, scale), rng_.chance(80));
    python_tree(proj + "/tests", scaled(3, 60, scale), rng_.chance(70));
    git_dir(proj, scaled(100, 2'000, scale));
    std::string venv = proj + (rng_.chance(70) ? "/.venv" : "/venv");
    if (rng_.chance(85)) {
      Target t(*this, venv);
      file(venv + "/pyvenv.cfg", 160);
      dir(venv + "/bin");
      // The first link leaves the corpus and the second points at the first.
      link("/usr/bin/python3", venv + "/bin/python3");
      link("python3", venv + "/bin/python");
      for (int i = 0; i < 6; ++i)
        file(venv + "/bin/" + word(2) + std::to_string(i), rng_.range(200, 9'000));
      std::string sp = venv + "/lib";
      dir(sp);
      sp += "/python3.11";
      dir(sp);
      sp += "/site-packages";
      dir(sp);
      for (std::uint64_t i = 0, n = scaled(5, 120, scale); ok_ && i < n; ++i) {
        std::string name = word(2) + std::to_string(i);
        // The caches made here lie inside the open venv Target, so they add to its files but not
        // to target_dirs.
        python_tree(sp + "/" + name, rng_.log_range(2, 400), true);
        std::string info =
            sp + "/" + name + "-" + std::to_string(rng_.range(0, 9)) + ".0.dist-info";
        dir(info);
        for (const char* f : {"METADATA", "RECORD", "WHEEL", "INSTALLER", "top_level.txt"}) {
          file(info + "/" + f, rng_.log_range(10, 40'000));
        }
      }
    }
    if (rng_.chance(60)) {
      Target t(*this, proj + "/.pytest_cache");
      file(proj + "/.pytest_cache/README.md", 302);
      file(proj + "/.pytest_cache/CACHEDIR.TAG", 191);
      dir(proj + "/.pytest_cache/v");
      dir(proj + "/.pytest_cache/v/cache");
      file(proj + "/.pytest_cache/v/cache/nodeids", rng_.log_range(100, 100'000));
      file(proj + "/.pytest_cache/v/cache/lastfailed", rng_.log_range(2, 5'000));
    }
    if (rng_.chance(40)) {
      Target t(*this, proj + "/.mypy_cache");
      source_tree(proj + "/.mypy_cache/3.11", scaled(20, 1'500, scale), ".json");
    }
    if (rng_.chance(25)) {
      Target t(*this, proj + "/.ruff_cache");
      dir(proj + "/.ruff_cache/0.4.1");
      for (int i = 0, n = static_cast<int>(rng_.range(1, 30)); i < n; ++i) {
        file(proj + "/.ruff_cache/0.4.1/" + hex(rng_.next(), 16), rng_.log_range(100, 30'000));
      }
    }
  }

  void gradle_project(const std::string& proj, double scale) {
    file(proj + "/build.gradle", rng_.range(300, 5'000));
    file(proj + "/settings.gradle", rng_.range(50, 500));
    file(proj + "/gradlew", 8'070);
    std::string org = "com/" + word(1) + "/" + word(2);
    // Drawn once and used again for the class trees, so the outputs hold as many files as the
    // sources, though the names in them differ.
    std::uint64_t sources = scaled(20, 600, scale);
    dir(proj + "/src");
    dir(proj + "/src/main");
    mkdirs(proj, proj + "/src/main/java/" + org);
    source_tree(proj + "/src/main/java/" + org + "/app", sources, ".java");
    git_dir(proj, scaled(50, 1'500, scale));
    {
      // The braces close this Target before build is opened. Without them build and out would
      // count as nested and be missing from target_dirs.
      Target t(*this, proj + "/.gradle");
      dir(proj + "/.gradle/8.5");
      dir(proj + "/.gradle/8.5/fileHashes");
      file(proj + "/.gradle/8.5/fileHashes/fileHashes.bin", rng_.log_range(20'000, 3'000'000));
      file(proj + "/.gradle/8.5/fileHashes/fileHashes.lock", 17);
      dir(proj + "/.gradle/8.5/executionHistory");
      file(proj + "/.gradle/8.5/executionHistory/executionHistory.bin",
           rng_.log_range(20'000, 20'000'000), rng_.chance(50));
    }
    if (rng_.chance(85)) {
      Target t(*this, proj + "/build");
      mkdirs(proj + "/build", proj + "/build/classes/java/main/" + org);
      source_tree(proj + "/build/classes/java/main/" + org + "/app", sources, ".class");
      dir(proj + "/build/libs");
      std::uint64_t jar = rng_.log_range(500'000, 80'000'000);
      file(proj + "/build/libs/app.jar", jar, jar > 10'000'000);
      if (rng_.chance(50)) {
        mkdirs(proj + "/build", proj + "/build/reports/tests/test");
        source_tree(proj + "/build/reports/tests/test/classes", scaled(5, 200, scale), ".html");
      }
    }
    if (rng_.chance(20)) {
      Target t(*this, proj + "/out");
      source_tree(proj + "/out/production", sources, ".class");
    }
  }

  void frontend_project(const std::string& proj, double scale) {
    file(proj + "/package.json", rng_.log_range(500, 4'000));
    source_tree(proj + "/src", scaled(10, 300, scale), ".svelte");
    git_dir(proj, scaled(100, 1'500, scale));
    node_modules(proj, scaled(10, 120, scale));
    static constexpr std::array<std::string_view, 4> kCaches = {".svelte-kit", ".angular", ".nuxt",
                                                                ".vite"};
    std::string cache = proj + "/" + std::string(rng_.pick(kCaches));
    {
      // The braces end the Target here, so the build folder below is counted separately.
      Target t(*this, cache);
      source_tree(cache + "/generated", scaled(20, 800, scale), ".js");
    }
    if (rng_.chance(50)) bundle_output(proj + "/build");
  }

  // Source only, nothing to clean: discovery must still walk all of it.
  void plain_project(const std::string& proj, double scale) {
    file(proj + "/README.md", rng_.log_range(300, 20'000));
    file(proj + "/Makefile", rng_.log_range(300, 8'000));
    source_tree(proj + "/src", scaled(20, 1'500, scale), ".c");
    source_tree(proj + "/docs", scaled(5, 200, scale), ".md");
    git_dir(proj, scaled(200, 4'000, scale));
  }

  const CorpusOptions& opt_;
  CorpusStats& st_;
  Rng rng_;
  // Once false it stays false, and dir, mkdirs, file and link then return without touching the
  // disk.
  bool ok_ = true;
  std::string error_;
  std::vector<std::string> projects_;  // every project folder, in the order made
  // The number of live Target objects; 0 means that new files lie outside all target directories.
  int target_depth_ = 0;
  std::vector<char> pattern_ = std::vector<char>(kPattern);
};

}  // namespace

// Turns `count` projects, spread over the corpus, into real git repositories
// (their generated .git folder replaced): the build outputs ignored, except
// that the first commits its dist, as JavaScript actions do. Commit dates are
// fixed so the same seed still gives the same repositories.
bool make_repositories(const std::vector<std::string>& projects, std::size_t count,
                       CorpusStats& stats, std::string& error) {
  static const char* const kIgnored[] = {
      "node_modules",  "target", "__pycache__", ".pytest_cache", ".mypy_cache",
      ".ruff_cache",   "build",  ".next",       ".nuxt",         ".turbo",
      ".parcel-cache", ".vite",  ".svelte-kit", "out",           ".gradle",
      ".venv",         "venv",   ".cache",      "coverage",      ".angular"};
  for (std::size_t i = 0; i < count && i < projects.size(); ++i) {
    // Spaces the picks evenly: with 10 projects and a count of 4 it takes numbers 0, 2, 5 and 7.
    const std::string& proj = projects[i * projects.size() / count];
    std::string ignore;
    // A pattern that ends in a slash matches directories at any depth, so the node_modules of
    // packages inside a monorepo is ignored too.
    for (const char* name : kIgnored) ignore += std::string(name) + "/\n";
    if (i != 0) ignore += "dist/\n";
    const std::string q = "'" + proj + "'";
    // The order matters: the filler .git has to go before git init, and .gitignore must exist
    // before git add, or the build outputs would be staged. Both dates are set because both go
    // into the commit's hash. The && chain stops at the first step that fails.
    const std::string cmd =
        "cd " + q + " && rm -rf .git && printf '" + ignore +
        "' > .gitignore && git init -q && git add -A && "
        "GIT_AUTHOR_DATE='2026-01-01T00:00:00Z' GIT_COMMITTER_DATE='2026-01-01T00:00:00Z' "
        "git -c user.name=bench -c user.email=bench@example.com commit -q -m corpus >/dev/null";
    // Non-zero when the shell could not run or a step failed. Projects converted before that keep
    // their new repositories.
    if (std::system(cmd.c_str()) != 0) {
      error = "git failed in " + proj;
      return false;
    }
    ++stats.repositories;
  }
  return true;
}

bool make_corpus(const std::string& root, const CorpusOptions& options, CorpusStats& stats,
                 std::string& error) {
  // Cleared first, because Builder only adds to the counts and a reused struct would carry its old
  // numbers along.
  stats = {};
  Builder b(options, stats);
  bool ok = b.run(root);
  if (!ok) error = b.error();
  // Repositories are made only from a complete tree. After a failure the part already made stays
  // on disk, so the caller must remove root before trying again.
  return ok && make_repositories(b.projects(), 4, stats, error);
}

}  // namespace trovella::bench
