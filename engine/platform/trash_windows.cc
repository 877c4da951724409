// Moving a folder to the Recycle Bin on Windows: the shell's file operation
// (IFileOperation) deletes it with FOFX_RECYCLEONDELETE, silently, on a
// thread of its own that is a single-threaded COM apartment, whatever the
// calling thread has made of COM.
//
// The shell deletes for good what it cannot recycle (a folder too big for
// the bin, a drive without one) when no dialog may ask: a progress sink
// refuses every delete that the shell announces without the recycle flag,
// so that such a folder fails and stays where it is.
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/platform/fs_windows_internal.h"
#include "engine/platform/trash.h"
#include "engine/platform/trash_windows_internal.h"

namespace trovella::platform {

namespace {

std::atomic<FileOperationMaker> g_maker{nullptr};

HRESULT shell_file_operation(IFileOperation** out) {
  return CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(out));
}

// Lets the shell go on with a delete only where it recycles, and notes what
// became of the item.
class RecycleOnly final : public IFileOperationProgressSink {
 public:
  bool refused = false;       // a delete that would not have recycled was stopped
  bool recycled = false;      // the item is in the Recycle Bin
  HRESULT deleted = E_ABORT;  // the shell's result of the delete, once it ran

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IFileOperationProgressSink) {
      *out = static_cast<IFileOperationProgressSink*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack of the call that advised it, beyond the operation.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP PreDeleteItem(DWORD flags, IShellItem*) override {
    if (flags & TSF_DELETE_RECYCLE_IF_POSSIBLE) return S_OK;
    refused = true;
    return COPYENGINE_E_USER_CANCELLED;
  }
  STDMETHODIMP PostDeleteItem(DWORD, IShellItem*, HRESULT result, IShellItem* created) override {
    deleted = result;
    recycled = SUCCEEDED(result) && created != nullptr;
    return S_OK;
  }

  STDMETHODIMP StartOperations() override { return S_OK; }
  STDMETHODIMP FinishOperations(HRESULT) override { return S_OK; }
  STDMETHODIMP PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  STDMETHODIMP PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  STDMETHODIMP PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  STDMETHODIMP PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT,
                            IShellItem*) override {
    return S_OK;
  }
  STDMETHODIMP PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  STDMETHODIMP PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT,
                            IShellItem*) override {
    return S_OK;
  }
  STDMETHODIMP PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  STDMETHODIMP PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT,
                           IShellItem*) override {
    return S_OK;
  }
  STDMETHODIMP UpdateProgress(UINT, UINT) override { return S_OK; }
  STDMETHODIMP ResetTimer() override { return S_OK; }
  STDMETHODIMP PauseTimer() override { return S_OK; }
  STDMETHODIMP ResumeTimer() override { return S_OK; }
};

// The system error an HRESULT stands for, where it stands for one.
ErrorCode code_of(HRESULT hr) {
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<ErrorCode>(hr);
}

// The path the shell parses for the open `h`: its final path without the
// "\\?\" prefix (UNC paths back in their "\\server\share" form).
std::wstring shell_path(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// One delete to the Recycle Bin of the folder at `path`, run on the calling
// thread, which must be a single-threaded apartment.
RemoveResult recycle(const std::wstring& path) {
  RemoveResult result;
  auto fail = [&](HRESULT hr) {
    result.error = Error::native(code_of(hr));
    return result;
  };
  IShellItem* item = nullptr;
  if (HRESULT hr = SHCreateItemFromParsingName(path.c_str(), nullptr, IID_PPV_ARGS(&item));
      FAILED(hr)) {
    return fail(hr);
  }
  IFileOperation* op = nullptr;
  FileOperationMaker maker = g_maker.load();
  HRESULT hr = (maker ? maker : shell_file_operation)(&op);
  RecycleOnly sink;
  DWORD cookie = 0;
  bool advised = false;
  if (SUCCEEDED(hr)) hr = op->SetOperationFlags(kRecycleFlags);
  if (SUCCEEDED(hr)) advised = SUCCEEDED(hr = op->Advise(&sink, &cookie));
  if (SUCCEEDED(hr)) hr = op->DeleteItem(item, nullptr);
  if (SUCCEEDED(hr)) hr = op->PerformOperations();
  BOOL aborted = FALSE;
  if (op && SUCCEEDED(hr) && SUCCEEDED(op->GetAnyOperationsAborted(&aborted)) && aborted) {
    hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  if (advised) op->Unadvise(cookie);
  if (op) op->Release();
  item->Release();
  if (sink.refused) {
    result.refusal = Refusal::kNoTrash;
    result.error = Error::native(ERROR_NOT_SUPPORTED);
    return result;
  }
  if (FAILED(hr)) return fail(hr);
  if (FAILED(sink.deleted)) return fail(sink.deleted);
  return result;
}

}  // namespace

FileOperationMaker set_file_operation_maker(FileOperationMaker maker) {
  return g_maker.exchange(maker);
}

RemoveResult trash_resolved(Dir parent, const PathString& base) {
  RemoveResult result;
  ErrorCode err = 0;
  HANDLE h = open_relative(DirAccess::handle(parent), base, FILE_READ_ATTRIBUTES, 0, err);
  if (h == INVALID_HANDLE_VALUE) {
    result.error = Error::native(err);
    return result;
  }
  std::uint32_t attributes = 0, tag = 0;
  std::wstring path;
  if (!attribute_tag(h, attributes, tag)) {
    err = static_cast<ErrorCode>(GetLastError());
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    err = ERROR_DIRECTORY;  // a file, or a link to one: left alone
  } else if (classify(attributes, tag) == EntryType::kLink) {
    // The shell would recycle what a junction leads to on some systems:
    // a link (or a mount point, which is one here) is never handed over.
    err = kLinkError;
  } else if ((path = shell_path(h)).empty()) {
    err = static_cast<ErrorCode>(GetLastError());
  }
  // Closed before the shell opens the folder to move it.
  CloseHandle(h);
  parent = Dir();
  if (err != 0) {
    result.error = Error::native(err);
    return result;
  }
  std::thread([&] {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) {
      result.error = Error::native(code_of(com));
      return;
    }
    result = recycle(path);
    CoUninitialize();
  }).join();
  return result;
}

}  // namespace trovella::platform
