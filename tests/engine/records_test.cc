/*
 * Pins the exact JSON text of the scan, progress, delete and error records, so a change in key
 * order, spacing, escaping or defaults fails here. Each test fills a record, passes it to to_json
 * and compares the whole string. Many records are filled by position, so a field added mid-struct
 * shifts the values that follow it.
 */
#include "engine/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace trovella::engine {
namespace {

TEST(RecordsJson, ScanReportIsCompactOrderedAndEscaped) {
  ScanReport r;
  // The byte count is 2^64 - 1, which a trip through a signed integer or a double would change.
  // The last field, kept, is left out and must come out as false.
  r.dirs.push_back({"C:\\code\\a\"b", "node_modules", "a/b", 18446744073709551615ull, 8192, 4096,
                    1765000000, 3, true, true, "package.json", 1766000000, "git"});
  r.dirs.push_back({"/x/\x01\t\n/目录/🎉", "target", "x", 0, 0, 0, -86400, 0, false, false, ""});
  r.total_bytes = 5;
  r.total_count = 2;
  r.unreadable = 4;
  r.root_id = "66306:2";
  r.stopped = true;
  EXPECT_EQ(
      to_json(r),
      R"({"dirs":[{"path":"C:\\code\\a\"b","kind":"node_modules","project":"a/b",)"
      R"("bytes":18446744073709551615,"disk_bytes":8192,"shared_bytes":4096,)"
      R"("newest":1765000000,"tracked":3,"in_hidden":true,"tracked_unknown":true,)"
      R"("marker":"package.json","active":1766000000,"active_from":"git","kept":false},)"
      R"({"path":"/x/\u0001\t\n/目录/🎉","kind":"target",)"
      R"("project":"x","bytes":0,"disk_bytes":0,"shared_bytes":0,"newest":-86400,)"
      R"("tracked":0,"in_hidden":false,"tracked_unknown":false,"marker":"","active":0,)"
      R"("active_from":"","kept":false}],"total_bytes":5,)"
      R"("total_count":2,"unreadable":4,"root_id":"66306:2","stopped":true,"not_entered":0})");
  // The backslashes come back single after parsing.
  EXPECT_EQ(nlohmann::json::parse(to_json(r))["dirs"][0]["path"], "C:\\code\\a\"b");
  EXPECT_EQ(
      to_json(ScanReport{}),
      R"({"dirs":[],"total_bytes":0,"total_count":0,"unreadable":0,"root_id":"","stopped":false,)"
      R"("not_entered":0})");
}

TEST(RecordsJson, ProgressEventHasAllSixKeys) {
  // The seventh value is left unset, and its key, disk_so_far, is then absent rather than written
  // as 0.
  ProgressEvent e{"discover", 0, 0, "/r/a", 3, 0};
  EXPECT_EQ(
      to_json(e),
      R"({"phase":"discover","done":0,"total":0,"current":"/r/a","found":3,"bytes_so_far":0})");
  // A cleanup's events end with the space given back so far.
  e = {"delete", 1, 2, "/r/a", 2, 10, 4096};
  EXPECT_EQ(to_json(e),
            R"({"phase":"delete","done":1,"total":2,"current":"/r/a","found":2,"bytes_so_far":10,)"
            R"("disk_so_far":4096})");
}

TEST(RecordsJson, DeleteReport) {
  DeleteReport r{
      10, 1, {{"/a", "No such file or directory (os error 2)", 5, "not_found"}}, 0, 8192};
  // The j delimiter is needed because the error text holds a parenthesis followed by a quote,
  // which would end a plain raw string. An unset blocked adds no key.
  EXPECT_EQ(
      to_json(r),
      R"j({"freed_bytes":10,"ok":1,"failed":[{"path":"/a","error":"No such file or directory (os error 2)","removed_bytes":5,"code":"not_found","held_by":[]}],"cancelled":0,"freed_disk_bytes":8192,"busy":[]})j");
  EXPECT_EQ(to_json(DeleteReport{}),
            R"({"freed_bytes":0,"ok":0,"failed":[],"cancelled":0,"freed_disk_bytes":0,"busy":[]})");
  // Who held a folder: a failure's programs, and the folders removed in use.
  DeleteReport held;
  held.ok = 1;
  held.failed = {{"C:\\a", "x", 0, "in_use", {{"node.exe", 4242}, {"Code.exe", 17}}}};
  held.busy = {{"/b", {{"node", 7}}}};
  // Holders keep the order they were given in: 4242 stays before 17.
  EXPECT_EQ(
      to_json(held),
      R"j({"freed_bytes":0,"ok":1,"failed":[{"path":"C:\\a","error":"x","removed_bytes":0,"code":"in_use",)j"
      R"j("held_by":[{"name":"node.exe","pid":4242},{"name":"Code.exe","pid":17}]}],)j"
      R"j("cancelled":0,"freed_disk_bytes":0,"busy":[{"path":"/b","held_by":[{"name":"node","pid":7}]}]})j");
  // The result includes the surrounding quotes.
  EXPECT_EQ(json_string("目录不存在: /a\"b"), R"("目录不存在: /a\"b")");
}

TEST(RecordsJson, ScanError) {
  EXPECT_EQ(to_json(ScanError{"root_unreadable", "/a\"b", "denied", "无法读取目录: /a\"b: x"}),
            R"({"code":"root_unreadable","path":"/a\"b","reason":"denied",)"
            R"("text":"无法读取目录: /a\"b: x"})");
}

}  // namespace
}  // namespace trovella::engine
