// The deletion job on real trees: request order, outcomes per path, events
// and the report's JSON.
#include "engine/remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/platform/fs.h"
#include "tree.h"

namespace trovella::engine {
namespace {

using testing::CaptureEmitter;
using testing::TempTree;

constexpr char kNotFound[] = "No such file or directory (os error 2)";
constexpr char kNotDir[] = "Not a directory (os error 20)";

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DeleteJob, EachPathInRequestOrderWithOneEventAfterIt) {
  TempTree t;
  t.file("a/x", 100);
  t.file("a/sub/y", 20);
  t.file("b/c/f", 7);
  t.file("b/g", 3);
  t.file("d/e/f", 5);
  t.file("d/h", 4);
  t.file("file", 11);
  t.link("lfile", t.path("file"));
  t.file("out/o", 13);
  t.link("ldir", t.path("out"));
  t.link("ldir2", t.path("out"));
  t.file("keep/k", 2);
  t.file("rel/r", 6);

  struct Step {
    std::string path;
    std::string error;  // empty: removed
    std::uint64_t freed_after;
  };
  const std::vector<Step> steps = {
      {t.path("a"), "", 120},
      {t.path("a"), kNotFound, 120},    // the same path twice
      {t.path("b/c"), "", 127},         // child before parent: both go
      {t.path("b"), "", 130},           // measured without the child
      {t.path("d"), "", 139},           // parent before child
      {t.path("d/e"), kNotFound, 139},  // ... then the child is gone
      {t.path("missing"), kNotFound, 139},
      {t.path("file"), kNotDir, 139},    // a regular file is left alone
      {t.path("lfile"), kNotDir, 139},   // so is a link to one
      {t.path("ldir"), "", 139},         // only the link goes, and it frees nothing
      {t.path("ldir2") + "/", "", 139},  // a trailing slash does not follow it
      {t.path("keep") + '\0' + "x", "path contains a NUL byte", 139},
      {"", kNotFound, 139},
      {"rel", "", 145},  // relative to the current directory
  };
  std::vector<std::string> paths;
  for (const auto& s : steps) paths.push_back(s.path);

  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.root());
  auto emitter = std::make_shared<CaptureEmitter>();
  DeleteReport r = run_delete(emitter, paths);
  std::filesystem::current_path(cwd);

  std::vector<DeleteFailure> failed;
  for (const auto& s : steps)
    if (!s.error.empty()) failed.push_back({s.path, s.error});
  EXPECT_EQ(r.freed_bytes, 145u);
  EXPECT_EQ(r.ok, steps.size() - failed.size());
  ASSERT_EQ(r.failed.size(), failed.size());
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(r.failed[i].path, failed[i].path) << i;
    EXPECT_EQ(r.failed[i].error, failed[i].error) << failed[i].path;
  }

  const auto records = emitter->records();
  ASSERT_EQ(records.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& e = records[i].event;
    EXPECT_EQ(records[i].name, "delete-progress");
    EXPECT_EQ(e.phase, "delete");
    EXPECT_EQ(e.done, i + 1);
    EXPECT_EQ(e.total, steps.size());
    EXPECT_EQ(e.found, steps.size());
    EXPECT_EQ(e.current, steps[i].path);
    EXPECT_EQ(e.bytes_so_far, steps[i].freed_after) << steps[i].path;
  }
  EXPECT_EQ(records.back().event.bytes_so_far, r.freed_bytes);

  for (const char* gone : {"a", "b", "d", "ldir", "ldir2", "rel"})
    EXPECT_FALSE(exists(t.path(gone))) << gone;
  EXPECT_EQ(read(t.path("file")), std::string(11, 'x'));
  EXPECT_EQ(std::filesystem::read_symlink(t.path("lfile")), t.path("file"));
  EXPECT_EQ(read(t.path("out/o")), std::string(13, 'x'));
  EXPECT_EQ(read(t.path("keep/k")), "xx");
}

TEST(DeleteJob, EmptyRequestGivesEmptyReportAndNoEvent) {
  auto emitter = std::make_shared<CaptureEmitter>();
  DeleteReport r = run_delete(emitter, {});
  EXPECT_EQ(to_json(r), R"({"freed_bytes":0,"ok":0,"failed":[]})");
  EXPECT_TRUE(emitter->records().empty());
}

TEST(DeleteJob, ReportJsonOfARealRun) {
  TempTree t;
  t.file("z/f", 42);
  // A name that needs escaping in JSON, and one that does not.
  const std::string odd = t.path("q\"b\\c\n\x01é");
  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {t.path("z"), odd});
  EXPECT_EQ(to_json(r),
            R"({"freed_bytes":42,"ok":1,"failed":[{"path":")" + t.root() +
                R"j(/q\"b\\c\n\u0001é","error":"No such file or directory (os error 2)"}]})j");
}

TEST(DeleteJob, NamesThatAreNotUtf8) {
  TempTree t;
  t.file("n/\xff\xfe/f", 3);
  t.file("n/caf\xe9", 4);
  t.file(
      "m/\xff"
      "dir/f",
      5);
  t.file(
      "k/\xff"
      "dir/f",
      6);
  // The page has only the lossy text of such a name; the native bytes work too.
  const std::string lossy =
      platform::to_text_lossy(t.path("m/\xff"
                                     "dir"));
  const std::string raw = t.path(
      "k/\xff"
      "dir");
  ASSERT_NE(lossy, t.path("m/\xff"
                          "dir"));
  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {t.path("n"), lossy, raw});
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.ok, 3u);
  EXPECT_EQ(r.freed_bytes, 18u);
  for (const char* gone : {"n",
                           "m/\xff"
                           "dir",
                           "k/\xff"
                           "dir"})
    EXPECT_FALSE(exists(t.path(gone))) << gone;
}

}  // namespace
}  // namespace trovella::engine
