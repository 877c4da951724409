// A stand-in for WebView2Loader.dll that reports a runtime too old for the
// page's scheme, for the test of trovella.exe's start without a usable
// runtime. Built as WebView2Loader.dll in a folder of its own.
#include <windows.h>

#include <cstring>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  static const wchar_t kOld[] = L"109.0.1518.78";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(kOld)));
  if (*version == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*version, kOld, sizeof(kOld));
  return S_OK;
}

// Never reached: the version check comes first.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, void*) {
  return E_FAIL;
}
