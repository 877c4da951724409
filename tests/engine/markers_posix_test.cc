// What vouches for each found folder, through the command line, on trees
// laid out as their tools lay them out.
#include "engine/markers.h"

#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "engine/scan.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

using testing::cli;
using testing::CliRun;
using testing::put;
using testing::TempTree;

constexpr char kSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";

// Cargo's own tag, as it writes it into every target folder.
std::string cargo_tag() {
  return std::string(kSignature) +
         "\n# This file is a cache directory tag created by cargo.\n"
         "# For information about cache directory tags see https://bford.info/cachedir/\n";
}

// Path below the root -> marker, as the command line reports them.
std::map<std::string, std::string> markers(const std::string& root,
                                           std::vector<std::string> names = {}) {
  std::vector<std::string> args = {"scan", root};
  args.insert(args.end(), names.begin(), names.end());
  const CliRun run = cli(args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> out;
  if (run.status != 0) return out;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  for (const auto& d : report["dirs"]) {
    out[d["path"].get<std::string>().substr(root.size() + 1)] = d["marker"].get<std::string>();
  }
  return out;
}

TEST(Markers, AProjectFileBesideOrACacheTagInsideVouchesForAFoundFolder) {
  TempTree t;
  const std::string r = t.root();
  // An npm project.
  put(r + "/web/package.json", "{}");
  put(r + "/web/node_modules/react/index.js", "x");
  put(r + "/web/node_modules/react/package.json", "{}");
  // Cargo's target shared by several crates (CARGO_TARGET_DIR): no
  // Cargo.toml beside it, its tag inside.
  put(r + "/shared/target/CACHEDIR.TAG", cargo_tag());
  put(r + "/shared/target/debug/app", "x");
  // A crate with its own target: the file beside comes first.
  put(r + "/crate/Cargo.toml", "[package]");
  put(r + "/crate/target/CACHEDIR.TAG", cargo_tag());
  // A Gradle build: .gradle beside settings.gradle.kts, a module's build
  // beside its build.gradle.kts.
  put(r + "/android/settings.gradle.kts", "");
  put(r + "/android/gradlew", "");
  put(r + "/android/.gradle/8.5/checksums/checksums.lock", "");
  put(r + "/android/app/build.gradle.kts", "");
  put(r + "/android/app/build/outputs/app.apk", "x");
  // A home folder: Gradle's own folder (with credentials) and the caches
  // of every tool are found by name alone.
  put(r + "/home/.gradle/gradle.properties", "password=x");
  put(r + "/home/.gradle/init.d/init.gradle", "");
  put(r + "/home/.cache/pip/http/x", "x");
  put(r + "/home/.bashrc", "");
  // A person's own files in a folder named like a build output.
  put(r + "/home/Documents/out/report.pdf", "x");
  put(r + "/home/Documents/notes.txt", "x");
  // npm's global install: no package.json beside lib/node_modules.
  put(r + "/home/.nvm/versions/node/v20/lib/node_modules/.package-lock.json", "{}");
  put(r + "/home/.nvm/versions/node/v20/lib/node_modules/npm/package.json", "{}");
  // CPython's bytecode beside its sources (named by the first source), and
  // bytecode left without them.
  put(r + "/py/app/util.py", "");
  put(r + "/py/app/main.py", "");
  put(r + "/py/app/__pycache__/main.cpython-311.pyc", "x");
  put(r + "/py/gone/README", "");
  put(r + "/py/gone/__pycache__/old.cpython-311.pyc", "x");
  // A virtual environment with nothing beside that lists what went in.
  put(r + "/tools/venv/pyvenv.cfg", "home = /usr/bin");
  put(r + "/tools/venv/bin/python", "");
  // A project's virtual environment.
  put(r + "/api/pyproject.toml", "");
  put(r + "/api/.venv/pyvenv.cfg", "");
  // Several tools make "build": the table's first line present names it.
  put(r + "/native/CMakeLists.txt", "");
  put(r + "/native/package.json", "{}");
  put(r + "/native/build/CMakeCache.txt", "");
  put(r + "/java/pom.xml", "");
  put(r + "/java/out/production/App.class", "x");
  put(r + "/cpp/Makefile", "");
  put(r + "/cpp/build/main.o", "x");
  // A tag with another first line, one that is a link to a good tag, one
  // whose signature comes late, one that is a FIFO (never waited on) and
  // one past the cap: none vouches.
  put(r + "/wrong/dist/CACHEDIR.TAG", "Signature: 00000000000000000000000000000000\n");
  put(r + "/linked/dist/x", "x");
  t.link("linked/dist/CACHEDIR.TAG", r + "/shared/target/CACHEDIR.TAG");
  put(r + "/late/dist/CACHEDIR.TAG", " " + cargo_tag());
  put(r + "/fifo/dist/x", "x");
  ASSERT_EQ(mkfifo((r + "/fifo/dist/CACHEDIR.TAG").c_str(), 0644), 0);
  put(r + "/long/dist/CACHEDIR.TAG", cargo_tag() + std::string(5000, '#'));
  // A project file must be a file: a folder or a link by that name is none.
  put(r + "/odd/package.json/x", "");
  put(r + "/odd/node_modules/x", "");
  put(r + "/linkedproject/coverage/lcov.info", "");
  t.link("linkedproject/package.json", r + "/web/package.json");
  // A name the user added vouches for itself; the same folder under a
  // built-in name needs a project.
  put(r + "/php/vendor/autoload.php", "");
  put(r + "/php/dist/app.phar", "");

  std::vector<std::string> names = default_targets();
  names.push_back("vendor");
  const std::map<std::string, std::string> expected = {
      {"web/node_modules", "package.json"},
      {"shared/target", "CACHEDIR.TAG"},
      {"crate/target", "Cargo.toml"},
      {"android/.gradle", "settings.gradle.kts"},
      {"android/app/build", "build.gradle.kts"},
      {"home/.gradle", ""},
      {"home/.cache", ""},
      {"home/Documents/out", ""},
      {"home/.nvm/versions/node/v20/lib/node_modules", ""},
      {"py/app/__pycache__", "main.py"},
      {"py/gone/__pycache__", ""},
      {"tools/venv", ""},
      {"api/.venv", "pyproject.toml"},
      {"native/build", "package.json"},
      {"java/out", "pom.xml"},
      {"cpp/build", "Makefile"},
      {"wrong/dist", ""},
      {"linked/dist", ""},
      {"late/dist", ""},
      {"fifo/dist", ""},
      {"long/dist", ""},
      {"odd/node_modules", ""},
      {"linkedproject/coverage", ""},
      {"php/vendor", "vendor"},
      {"php/dist", ""},
  };
  EXPECT_EQ(markers(r, names), expected);
  // With the built-in names alone, as the page asks by default.
  std::map<std::string, std::string> built_in = expected;
  built_in.erase("php/vendor");
  EXPECT_EQ(markers(r), built_in);
}

}  // namespace
}  // namespace trovella::engine
