// The move to the Recycle Bin on Windows, against a fake of the shell's
// file operation (wine's shell has no Recycle Bin to move into): what the
// engine asks of the shell (the flags, the folder's path, a single-threaded
// apartment of its own), that a delete the shell announces without
// recycling is stopped with the folder left as it was, and that a trash
// resolves its paths as a deletion does before the shell is asked at all.
#include "engine/trash.h"

#include <gtest/gtest.h>
#include <shobjidl.h>
#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/platform/trash_windows_internal.h"
#include "tree.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// What the fake was asked, and how it answers.
struct FakeShell {
  bool announce_recycle = true;  // PreDeleteItem gets TSF_DELETE_RECYCLE_IF_POSSIBLE
  std::wstring bin;              // where a recycled folder goes
  int made = 0;
  DWORD flags = 0;
  std::wstring path;
  APTTYPE apartment = APTTYPE_MTA;
  std::thread::id thread;
};
FakeShell g_shell;

class FakeFileOperation final : public IFileOperation {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IFileOperation) {
      *out = static_cast<IFileOperation*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP Advise(IFileOperationProgressSink* sink, DWORD* cookie) override {
    sink_ = sink;
    *cookie = 7;
    return S_OK;
  }
  STDMETHODIMP Unadvise(DWORD cookie) override {
    if (cookie != 7) return E_INVALIDARG;
    sink_ = nullptr;
    return S_OK;
  }
  STDMETHODIMP SetOperationFlags(DWORD flags) override {
    g_shell.flags = flags;
    return S_OK;
  }
  STDMETHODIMP DeleteItem(IShellItem* item, IFileOperationProgressSink*) override {
    item_ = item;
    item_->AddRef();
    wchar_t* path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return E_FAIL;
    g_shell.path = path;
    CoTaskMemFree(path);
    APTTYPEQUALIFIER qualifier{};
    CoGetApartmentType(&g_shell.apartment, &qualifier);
    g_shell.thread = std::this_thread::get_id();
    return S_OK;
  }
  // As the shell does: asks the sink first, and a refusal aborts the delete
  // (the operations still "succeed"; only the aborted flag says so).
  STDMETHODIMP PerformOperations() override {
    if (!item_) return E_UNEXPECTED;
    const DWORD flags = g_shell.announce_recycle ? TSF_DELETE_RECYCLE_IF_POSSIBLE : 0;
    if (sink_ && FAILED(sink_->PreDeleteItem(flags, item_))) {
      aborted_ = TRUE;
      return S_OK;
    }
    const fs::path to = fs::path(g_shell.bin) / fs::path(g_shell.path).filename();
    const HRESULT moved =
        MoveFileW(g_shell.path.c_str(), to.c_str()) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    if (sink_) sink_->PostDeleteItem(flags, item_, moved, SUCCEEDED(moved) ? item_ : nullptr);
    return moved;
  }
  STDMETHODIMP GetAnyOperationsAborted(BOOL* aborted) override {
    *aborted = aborted_;
    return S_OK;
  }
  ~FakeFileOperation() {
    if (item_) item_->Release();
  }

  STDMETHODIMP SetProgressMessage(LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP SetProgressDialog(IOperationsProgressDialog*) override { return E_NOTIMPL; }
  STDMETHODIMP SetProperties(IPropertyChangeArray*) override { return E_NOTIMPL; }
  STDMETHODIMP SetOwnerWindow(HWND) override { return E_NOTIMPL; }
  STDMETHODIMP ApplyPropertiesToItem(IShellItem*) override { return E_NOTIMPL; }
  STDMETHODIMP ApplyPropertiesToItems(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP RenameItem(IShellItem*, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP RenameItems(IUnknown*, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP MoveItem(IShellItem*, IShellItem*, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP MoveItems(IUnknown*, IShellItem*) override { return E_NOTIMPL; }
  STDMETHODIMP CopyItem(IShellItem*, IShellItem*, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP CopyItems(IUnknown*, IShellItem*) override { return E_NOTIMPL; }
  STDMETHODIMP DeleteItems(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP NewItem(IShellItem*, DWORD, LPCWSTR, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }

 private:
  ULONG refs_ = 1;
  IFileOperationProgressSink* sink_ = nullptr;
  IShellItem* item_ = nullptr;
  BOOL aborted_ = FALSE;
};

HRESULT make_fake(IFileOperation** out) {
  ++g_shell.made;
  *out = new FakeFileOperation;
  return S_OK;
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

class RecycleBin : public ::testing::Test {
 protected:
  void SetUp() override {
    g_shell = FakeShell{};
    g_shell.bin = t_.native("bin").native();
    t_.dir("bin");
    was_ = platform::set_file_operation_maker(make_fake);
  }
  void TearDown() override { platform::set_file_operation_maker(was_); }
  TempTree t_;
  platform::FileOperationMaker was_ = nullptr;
};

// The folder goes through the shell's delete with the recycle flags, on a
// single-threaded apartment of its own, even from a thread whose COM is
// multithreaded; the report frees nothing.
TEST_F(RecycleBin, AFolderGoesThroughTheShellsRecyclingDeleteOnAThreadOfItsOwn) {
  t_.file("code/p/build/f", 3);
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  const DeleteReport r = run_trash(testing::capture(), {t_.path("code/p/build")}, t_.path("code"));
  CoUninitialize();
  EXPECT_EQ(r.ok, 1u) << to_json(r);
  EXPECT_EQ(r.freed_bytes, 0u);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(g_shell.flags, static_cast<DWORD>(FOF_ALLOWUNDO | FOFX_RECYCLEONDELETE |
                                              FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT));
  EXPECT_EQ(lower(g_shell.path), lower(t_.native("code/p/build").native()));
  // A single-threaded apartment (the process's first one is its "main").
  EXPECT_TRUE(g_shell.apartment == APTTYPE_STA || g_shell.apartment == APTTYPE_MAINSTA)
      << g_shell.apartment;
  EXPECT_NE(g_shell.thread, std::this_thread::get_id());
  EXPECT_FALSE(t_.exists("code/p/build"));
  EXPECT_TRUE(t_.exists("bin/build/f"));
}

// A delete the shell would not recycle (too big for the bin, a drive with
// none) is stopped: the folder stays, with everything in it.
TEST_F(RecycleBin, WhatTheShellWouldDeleteForGoodStaysWhereItIs) {
  t_.file("code/p/build/f", 3);
  g_shell.announce_recycle = false;
  const DeleteReport r = run_trash(testing::capture(), {t_.path("code/p/build")});
  ASSERT_EQ(r.failed.size(), 1u) << to_json(r);
  EXPECT_EQ(r.failed[0].code, "no_trash");
  EXPECT_EQ(r.ok, 0u);
  EXPECT_TRUE(t_.exists("code/p/build/f"));
  EXPECT_FALSE(t_.exists("bin/build"));
}

// Paths are resolved as a deletion resolves them: what a deletion refuses
// never reaches the shell.
TEST_F(RecycleBin, WhatADeletionRefusesNeverReachesTheShell) {
  t_.file("code/p/file", 3);
  t_.file("elsewhere/build/f", 1);
  const DeleteReport r =
      run_trash(testing::capture(),
                {t_.path("elsewhere/build"), t_.path("code/p/file"), t_.path("code/p/gone")},
                t_.path("code"));
  ASSERT_EQ(r.failed.size(), 3u) << to_json(r);
  EXPECT_EQ(r.failed[0].code, "outside_root");
  EXPECT_EQ(r.failed[1].code, "not_directory");
  EXPECT_EQ(r.failed[2].code, "not_found");
  EXPECT_EQ(g_shell.made, 0);
  EXPECT_TRUE(t_.exists("elsewhere/build/f"));
}

}  // namespace
}  // namespace trovella::engine
