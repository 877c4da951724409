// Stand-ins for WebView2Loader.dll, for the tests of trovella.exe's start:
// one reports a runtime too old for the page's scheme (109); the other a
// current one (131) whose environment cannot be made, which would end in
// another dialog: it lies in the current folder, where the program must not
// look. TROVELLA_FAKE_RUNTIME names the version.
#include <windows.h>

#include <cstring>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  static const wchar_t kVersion[] = TROVELLA_FAKE_RUNTIME;
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(kVersion)));
  if (*version == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*version, kVersion, sizeof(kVersion));
  return S_OK;
}

// Never reached: the version check comes first.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, void*) {
  return E_FAIL;
}
