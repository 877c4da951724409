// The COM objects of our own that the WebView2 backend hands the runtime
// (mingw-w64 has no WRL), and what it does with the runtime's context menu.
// Windows only.
#include <atomic>
#include <string>

#include "engine/platform/fs.h"
#include "shell/bridge_host.h"
#include "shell/webview2_rules.h"
#include "shell/webview_win_internal.h"

namespace trovella::shell::win {

namespace {

// The page's scheme: trovella://app, an origin with a host like Linux's, so
// local storage is keyed the same way on every runtime version.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    return co_string(trovella::platform::to_native(kPageScheme), name);
  }
  // Not secure, as on Linux: nothing the page does needs a secure context.
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  // The registration is constant, so this setter and the others in the class refuse with E_NOTIMPL
  // instead of accepting a value the getters would not report.
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // Hands out an array of one string, both of which the caller owns and frees with CoTaskMemFree.
  // The count is written only on success, and a failure after the allocation leaves a null array
  // pointer.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (*origins == nullptr) return E_OUTOFMEMORY;
    std::wstring origin = trovella::platform::to_native(kPageOrigin);
    // Exactly one character is dropped, unchecked, so kPageOrigin has to end in a slash: without
    // it the host would lose its last letter and the origin would not match the page.
    origin.pop_back();  // an origin has no trailing slash
    const HRESULT result = co_string(origin, &(*origins)[0]);
    if (FAILED(result)) {
      CoTaskMemFree(*origins);
      *origins = nullptr;
      return result;
    }
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  bool answers_to(REFIID iid) const override {
    return IsEqualIID(iid, IID_ICoreWebView2CustomSchemeRegistration);
  }
};

// The environment's options: WebView2EnvironmentOptions.h needs WRL, which
// mingw-w64 lacks. Defaults everywhere but the page's scheme.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
 public:
  // Both bases derive from IUnknown and have their own vtables, so each static_cast picks the
  // right subobject. IUnknown is answered through the first base because COM identity requires the
  // same pointer for it each time.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count comes from the decrement itself, so only one thread can see zero, and it is kept
    // in a local because no member may be read after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return co_string(arguments_, value);
  }
  // The one setter that stores its value. Null becomes empty text, since a std::wstring cannot be
  // assigned from a null pointer.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return co_string(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return co_string(TROVELLA_WEBVIEW2_TARGET_VERSION, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

  // The array passes to the caller along with a reference on its single element. The AddRef is
  // needed because a raw pointer is stored: without it the caller's Release would take away the
  // reference that scheme_ holds.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (count == nullptr || registrations == nullptr) return E_POINTER;
    *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (*registrations == nullptr) return E_OUTOFMEMORY;
    (*registrations)[0] = scheme_.get();
    scheme_->AddRef();
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  // Private, so that the object can live only on the heap and end only through Release().
  ~EnvironmentOptions() = default;
  // Starts at one, for the creator: make_environment_options() passes that reference to
  // ComPtr::adopt, so no AddRef is made there.
  std::atomic<ULONG> refs_{1};
  std::wstring arguments_;
  const ComPtr<ICoreWebView2CustomSchemeRegistration> scheme_ =
      ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration());
};

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options() {
  return ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
}

// Edits the runtime's own collection in place, in one pass. For other, separator, edit, edit,
// separator, other: the first two go, both edits and the second separator stay, the last entry
// goes, and the separator left at the end is removed after the loop, leaving the two edits.
void trim_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  // Without the collection there is nothing to trim, and the default menu appears as it is.
  if (FAILED(args->get_MenuItems(items.put())) || !items) return;
  UINT32 count = 0;
  items->get_Count(&count);
  bool after_separator = true;  // none at the top, none twice
  for (UINT32 i = 0; i < count;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    // These defaults stand for an item that cannot be read: it is judged as a command without a
    // name.
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    CoString name;
    if (SUCCEEDED(items->GetValueAtIndex(i, item.put())) && item) {
      item->get_Kind(&kind);
      item->get_Name(name.put());
    }
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    // A separator stays only if the last item kept was not one. Removed entries do not touch
    // after_separator, so two separators with only removed entries between them shrink to one.
    if (separator ? !after_separator
                  : is_editing_menu_entry(trovella::platform::to_text_lossy(name.view()))) {
      after_separator = separator;
      ++i;
    } else {
      // The next item slides into place i, so i stays put. Each pass either advances i or lowers
      // count, which ends the loop even when a call fails.
      items->RemoveValueAtIndex(i);
      --count;
    }
  }
  // The loop keeps no two separators in a row, so at most one can be left at the end.
  if (count > 0 && after_separator) items->RemoveValueAtIndex(--count);
  // Nothing left: no menu at all.
  if (count == 0) args->put_Handled(TRUE);
}

}  // namespace trovella::shell::win
