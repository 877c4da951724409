// A cleanup that stops at a file a program runs or maps (the disposition
// refused with STATUS_CANNOT_DELETE, put in through the fault hook, as wine
// never refuses so) says "in use" and names the programs that the Restart
// Manager (a fake of our own behind the seam's table) says hold that file.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "engine/platform/fs_windows_internal.h"
#include "engine/platform/holders_windows_internal.h"
#include "engine/remove.h"
#include "fault_hook.h"
#include "tree.h"

namespace trovella::engine {
namespace {

using platform::PathView;
using platform::SeamCall;
using testing::capture;
using testing::ScopedFaultHook;
using testing::TempTree;

// What the fake Restart Manager holds and saw.
struct FakeRm {
  DWORD start_result = ERROR_SUCCESS;
  std::vector<std::pair<std::wstring, DWORD>> holders;  // what RmGetList gives
  int grow = 0;  // times the list grows between its length and its reading
  std::vector<std::wstring> registered;
  int sessions = 0, ended = 0;
};
FakeRm g_rm;

DWORD WINAPI fake_start(DWORD* session, DWORD, WCHAR key[]) {
  if (g_rm.start_result != ERROR_SUCCESS) return g_rm.start_result;
  *session = 77;
  key[0] = L'k';
  ++g_rm.sessions;
  return ERROR_SUCCESS;
}
DWORD WINAPI fake_register(DWORD session, UINT files, LPCWSTR names[], UINT, RM_UNIQUE_PROCESS[],
                           UINT, LPCWSTR[]) {
  if (session != 77) return ERROR_INVALID_HANDLE;
  for (UINT i = 0; i < files; ++i) g_rm.registered.emplace_back(names[i]);
  return ERROR_SUCCESS;
}
DWORD WINAPI fake_list(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO apps[],
                       LPDWORD reasons) {
  if (session != 77) return ERROR_INVALID_HANDLE;
  *reasons = 0;
  const UINT have = static_cast<UINT>(g_rm.holders.size());
  *needed = have;
  if (*count < have || g_rm.grow > 0) {
    if (g_rm.grow > 0 && *count >= have) --g_rm.grow;
    *count = 0;
    return ERROR_MORE_DATA;
  }
  for (UINT i = 0; i < have; ++i) {
    apps[i] = RM_PROCESS_INFO{};
    apps[i].Process.dwProcessId = g_rm.holders[i].second;
    apps[i].Process.ProcessStartTime = FILETIME{1, 1};  // no running process's
    wcsncpy(apps[i].strAppName, g_rm.holders[i].first.c_str(), CCH_RM_MAX_APP_NAME);
    apps[i].ApplicationType = RmConsole;
  }
  *count = have;
  return ERROR_SUCCESS;
}
DWORD WINAPI fake_end(DWORD session) {
  if (session == 77) ++g_rm.ended;
  return ERROR_SUCCESS;
}

class ScopedFakeRm final {
 public:
  ScopedFakeRm() {
    g_rm = FakeRm{};
    previous_ = platform::set_restart_manager(&kCalls);
  }
  ~ScopedFakeRm() { platform::set_restart_manager(previous_); }
  ScopedFakeRm(const ScopedFakeRm&) = delete;
  ScopedFakeRm& operator=(const ScopedFakeRm&) = delete;

 private:
  static constexpr platform::RestartManagerCalls kCalls{fake_start, fake_register, fake_list,
                                                        fake_end};
  const platform::RestartManagerCalls* previous_ = nullptr;
};

// The mark refused as for a running program `refusals` times (-1: always).
ScopedFaultHook cannot_delete(PathView file, int refusals) {
  return ScopedFaultHook([file = std::wstring(file), left = refusals](
                             SeamCall call, PathView name) mutable -> platform::Error {
    if (call != SeamCall::kRemove || name != file || left == 0) return {};
    if (left > 0) --left;
    return platform::Error::native(platform::kCannotDeleteCode);
  });
}

TEST(FilesInUse, ARunningProgramIsNamedAndTheFailureIsInUse) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, DWORD>> holders;
    int grow;
    DWORD start;
    std::vector<Holder> named;
    std::string said;
  } cases[] = {
      {"two programs",
       {{L"node.exe", 4242}, {L"Code.exe", 17}},
       0,
       ERROR_SUCCESS,
       {{"node.exe", 4242}, {"Code.exe", 17}},
       ": in use by node.exe (pid 4242), Code.exe (pid 17); close them and try again"},
      {"a list that grows while read",
       {{L"esbuild.exe", 9}},
       2,
       ERROR_SUCCESS,
       {{"esbuild.exe", 9}},
       ": in use by esbuild.exe (pid 9); close it and try again"},
      {"no Restart Manager session",
       {{L"node.exe", 4242}},
       0,
       ERROR_OUTOFMEMORY,
       {},
       ": a file is in use by another program; close it and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    t.file("app/node_modules/.bin/esbuild.exe", 10);
    const ScopedFakeRm rm;
    g_rm.holders = c.holders;
    g_rm.grow = c.grow;
    g_rm.start_result = c.start;
    const ScopedFaultHook hook = cannot_delete(L"esbuild.exe", -1);
    const DeleteReport r = run_delete(capture(), {t.path("app/node_modules")});
    ASSERT_EQ(r.failed.size(), 1u);
    const DeleteFailure& f = r.failed[0];
    EXPECT_EQ(f.code, "in_use");
    EXPECT_EQ(f.error,
              "A program is running this file or has it mapped, so it cannot be deleted "
              "(NTSTATUS 0xC0000121)" +
                  c.said);
    ASSERT_EQ(f.held_by.size(), c.named.size());
    for (std::size_t i = 0; i < c.named.size(); ++i) {
      EXPECT_EQ(f.held_by[i].name, c.named[i].name);
      EXPECT_EQ(f.held_by[i].pid, c.named[i].pid);
    }
    EXPECT_TRUE(t.exists("app/node_modules/.bin/esbuild.exe"));
    if (c.start != ERROR_SUCCESS) continue;
    // Asked about the very file, in its plain form, and the session ended.
    ASSERT_EQ(g_rm.registered.size(), 1u);
    EXPECT_EQ(g_rm.registered[0].rfind(L"\\\\?\\", 0), std::wstring::npos) << g_rm.registered[0];
    EXPECT_TRUE(g_rm.registered[0].ends_with(L"\\app\\node_modules\\.bin\\esbuild.exe"))
        << g_rm.registered[0];
    EXPECT_EQ(g_rm.ended, g_rm.sessions);
  }
}

// A file mapped for a moment (a scanner's image section) is waited for as
// a sharing violation is; nobody is asked who held it.
TEST(FilesInUse, AFileMappedForAMomentIsWaitedForAndRemoved) {
  TempTree t;
  t.file("a/tool.exe", 7);
  t.file("a/b", 3);
  const ScopedFakeRm rm;
  g_rm.holders = {{L"node.exe", 4242}};
  const ScopedFaultHook hook = cannot_delete(L"tool.exe", 3);
  const DeleteReport r = run_delete(capture(), {t.path("a")});
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 10u);
  EXPECT_FALSE(t.exists("a"));
  EXPECT_EQ(g_rm.sessions, 0);
}

}  // namespace
}  // namespace trovella::engine
