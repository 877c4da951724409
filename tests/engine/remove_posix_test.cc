// The deletion job on real trees: request order, outcomes per path, events
// and the report's JSON.
#include "engine/remove.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/platform/fs.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using testing::CaptureEmitter;
using testing::exists;
using testing::kNotDir;
using testing::read;
using testing::TempTree;

// The row of the delete job's table (Walks.DeleteJobOutcomesInRequestOrder)
// that only POSIX has: a link to a file is left alone, as the file is (on
// Windows such a link is a link like any other).
TEST(DeleteJob, ALinkToAFileIsLeftAlone) {
  TempTree t;
  t.file("file", 11);
  t.link("lfile", t.path("file"));
  t.file("x/f", 2);
  auto emitter = std::make_shared<CaptureEmitter>();
  DeleteReport r = run_delete(emitter, {t.path("lfile"), t.path("x")});
  EXPECT_EQ(r.freed_bytes, 2u);
  EXPECT_EQ(r.ok, 1u);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].path, t.path("lfile"));
  EXPECT_EQ(r.failed[0].error, kNotDir);
  const auto records = emitter->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event.current, t.path("lfile"));
  EXPECT_EQ(records[0].event.bytes_so_far, 0u);
  EXPECT_EQ(read(t.path("file")), std::string(11, 'x'));
  EXPECT_EQ(std::filesystem::read_symlink(t.path("lfile")), t.path("file"));
  EXPECT_FALSE(exists(t.path("x")));
}

TEST(DeleteJob, EmptyRequestGivesEmptyReportAndNoEvent) {
  auto emitter = std::make_shared<CaptureEmitter>();
  DeleteReport r = run_delete(emitter, {});
  EXPECT_EQ(to_json(r),
            R"({"freed_bytes":0,"ok":0,"failed":[],"cancelled":0,"freed_disk_bytes":0,"busy":[]})");
  EXPECT_TRUE(emitter->records().empty());
}

TEST(DeleteJob, ReportJsonOfARealRun) {
  TempTree t;
  t.file("z/f", 42);
  // A name that needs escaping in JSON, and one that does not.
  const std::string odd = t.path("q\"b\\c\n\x01é");
  const std::uint64_t disk = testing::disk_usage(t.path("z"));
  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {t.path("z"), odd});
  EXPECT_EQ(
      to_json(r),
      R"({"freed_bytes":42,"ok":1,"failed":[{"path":")" + t.root() +
          R"j(/q\"b\\c\n\u0001é","error":"No such file or directory (os error 2)","removed_bytes":0,"code":"not_found","held_by":[]}],"cancelled":0,"freed_disk_bytes":)j" +
          std::to_string(disk) + ",\"busy\":[]}");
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

// Two cleanups of one tree at once: each file counts for the one that
// removed it. A hook holds each cleanup at its first removal until the
// other has got there too, so that they always overlap.
TEST(FreedBytes, TwoCleanupsOfOneTreeCountItOnce) {
  TempTree t;
  int overlapped = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string d = "r" + std::to_string(round);
    for (int i = 0; i < 200; ++i)
      t.file(d + "/t/s" + std::to_string(i % 10) + "/f" + std::to_string(i), 10);
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::thread::id> arrived;
    testing::ScopedFaultHook hook([&](platform::SeamCall call, platform::PathView) {
      if (call != platform::SeamCall::kRemove) return platform::Error();
      std::unique_lock<std::mutex> lock(mu);
      if (arrived.insert(std::this_thread::get_id()).second) {
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived.size() >= 2; });
      }
      return platform::Error();
    });
    DeleteReport a, b;
    std::thread other(
        [&] { a = run_delete(std::make_shared<CaptureEmitter>(), {t.path(d + "/t")}); });
    b = run_delete(std::make_shared<CaptureEmitter>(), {t.path(d + "/t")});
    other.join();
    if (arrived.size() == 2) ++overlapped;
    EXPECT_LE(a.freed_bytes + b.freed_bytes, 2000u) << "round " << round;
    EXPECT_GE(a.ok + b.ok, 1u);
    if (a.ok + b.ok == 2) {
      EXPECT_EQ(a.freed_bytes + b.freed_bytes, 2000u) << "round " << round;
    }
    EXPECT_FALSE(fs::exists(t.path(d + "/t")));
  }
  EXPECT_EQ(overlapped, 20) << "the two cleanups did not always meet";
}

}  // namespace
}  // namespace trovella::engine
