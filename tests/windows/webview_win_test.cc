// The WebView2 backend's COM glue against in-process fakes of the runtime's
// objects (environment, controller, web view, settings, event arguments),
// handed in through WebView2Api as the loader's functions would be. The
// window and its message loop are real: this runs under wine with a display.
#include "shell/webview_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/fs.h"
#include "shell/resources.h"
#include "shell/webview2_rules.h"
#include "webview2_stubs.h"

namespace trovella::shell::win {
namespace {

using nlohmann::json;

// What the fakes saw, in order.
struct Record {
  // One list shared by the web view, its controller and the environment, so a single comparison
  // checks the order of calls across objects. Settings, posted messages and taskbar calls are kept
  // apart below, so that they do not disturb the lists the tests expect here.
  std::vector<std::string> log;
  // Keyed by the property's name without its put_ prefix. A second write of the same property
  // replaces the first, so the map shows final values and which properties were written, not how
  // often.
  std::map<std::string, BOOL> settings;
  struct Posted {
    // The thread that called PostWebMessageAsJson. The tests compare it with their own thread,
    // which created the window, to show that workers never post to the page directly.
    DWORD thread;
    std::string json;
  };
  std::vector<Posted> posted;
  // The last script handed over for injection. Setting up the web view again overwrites it.
  std::string script;
  std::vector<std::string> taskbar;
  // The boxes the window asked with, and the answer each got.
  std::vector<std::wstring> asked;
  // Given back by the faked message box. With IDNO a page that hangs is left as it is; a test sets
  // IDYES to see the reload.
  int answer = IDNO;
  // Fake completions run by pump(), as the runtime calls back on a later
  // turn of the loop.
  std::vector<std::function<void()>> later;
  // What the controller's completions give, first to last, before success.
  std::deque<HRESULT> controller_results;
};

// Base of the WebView2 fakes. The stub is the newest interface version a fake implements, so the
// older versions it inherits must be named in the list as well: FakeSettings passes six ids, from
// ICoreWebView2Settings to Settings6. An id left out makes answers_to() refuse that interface
// although its methods exist.
template <class Stub>
class Fake : public ComObject<Stub> {
 public:
  explicit Fake(std::vector<IID> iids) : iids_(std::move(iids)) {}

 private:
  // IIDs are structures, so they are compared by value; the address of the id passed in says
  // nothing.
  bool answers_to(REFIID iid) const override {
    for (const IID& known : iids_) {
      if (IsEqualIID(iid, known)) return true;
    }
    return false;
  }
  const std::vector<IID> iids_;
};

// Deduces the type, or converts to the interface named in the angle brackets. It is called here on
// objects fresh from new, whose first reference the pointer takes over; pointers received from a
// caller go through share() instead. Mixing the two up leaks an object or frees it too early.
template <class T>
ComPtr<T> adopt(T* p) {
  return ComPtr<T>::adopt(p);
}

class FakeSettings final : public Fake<StubICoreWebView2Settings6> {
 public:
  explicit FakeSettings(Record& record)
      : Fake({IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
              IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5, IID_ICoreWebView2Settings6}),
        r_(record) {}
// The name is pasted into the method and also turned into the map's key, so the keys a test
// expects are spelled exactly like the WebView2 properties. Adding a property takes one more line
// in the list that follows.
#define TROVELLA_FAKE_PUT(name)                               \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override { \
    r_.settings[#name] = value;                               \
    return S_OK;                                              \
  }
  TROVELLA_FAKE_PUT(IsScriptEnabled)
  TROVELLA_FAKE_PUT(IsWebMessageEnabled)
  TROVELLA_FAKE_PUT(AreDefaultScriptDialogsEnabled)
  TROVELLA_FAKE_PUT(IsStatusBarEnabled)
  TROVELLA_FAKE_PUT(AreDevToolsEnabled)
  TROVELLA_FAKE_PUT(AreDefaultContextMenusEnabled)
  TROVELLA_FAKE_PUT(AreHostObjectsAllowed)
  TROVELLA_FAKE_PUT(IsZoomControlEnabled)
  TROVELLA_FAKE_PUT(IsBuiltInErrorPageEnabled)
  TROVELLA_FAKE_PUT(AreBrowserAcceleratorKeysEnabled)
  TROVELLA_FAKE_PUT(IsPinchZoomEnabled)
  TROVELLA_FAKE_PUT(IsSwipeNavigationEnabled)
#undef TROVELLA_FAKE_PUT

 private:
  // Refers to the fixture's Record, which must therefore outlive this object.
  Record& r_;
};

// What CreateWebResourceResponse was given, kept in plain fields. Tests cast the interface pointer
// back to this type to read them; a status of 0 means nothing was filled in.
class FakeResponse final : public Fake<StubICoreWebView2WebResourceResponse> {
 public:
  FakeResponse() : Fake({IID_ICoreWebView2WebResourceResponse}) {}
  int status = 0;
  std::string reason, headers, body;
};

class FakeRequestArgs final : public Fake<StubICoreWebView2WebResourceRequestedEventArgs> {
  class Request final : public Fake<StubICoreWebView2WebResourceRequest> {
   public:
    explicit Request(std::wstring uri) : Fake({IID_ICoreWebView2WebResourceRequest}), uri_(uri) {}
    // A string returned through a COM out parameter is the caller's to free, so the member's own
    // buffer must not be handed out; co_string fills the parameter instead.
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }

   private:
    std::wstring uri_;
  };

 public:
  explicit FakeRequestArgs(const std::string& uri)
      : Fake({IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request_(adopt<ICoreWebView2WebResourceRequest>(
            new Request(trovella::platform::to_native(uri)))) {}
  // The caller gets a reference of its own and releases it later. Without the AddRef that release
  // would use up the one request_ holds, and the object would be gone while this one still points
  // to it.
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    *out = request_.get();
    request_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The parameter hides the member of the same name, hence this->. Sharing the pointer keeps the
    // response alive after the handler has returned and dropped its own reference, so the test can
    // still look at it.
    this->response = ComPtr<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
};

// Arguments of a navigation's start. The id ties it to the FakeCompletedArgs that reports its end;
// tests that send no completion leave it at 1.
class FakeNavigationArgs final : public Fake<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigationArgs(const std::string& uri, UINT64 id = 1)
      : Fake({IID_ICoreWebView2NavigationStartingEventArgs}),
        uri_(trovella::platform::to_native(uri)),
        id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  // Stays FALSE when the handler does not touch it, so an allowed navigation and one the handler
  // ignored look the same to a test.
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  UINT64 id_;
};

// A navigation's end. The id must be the one its FakeNavigationArgs carried, for that is how a
// completion is matched to the address that was being loaded.
class FakeCompletedArgs final : public Fake<StubICoreWebView2NavigationCompletedEventArgs> {
 public:
  FakeCompletedArgs(UINT64 id, BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS status)
      : Fake({IID_ICoreWebView2NavigationCompletedEventArgs}),
        id_(id),
        success_(success),
        status_(status) {}
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    *value = success_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
    *value = status_;
    return S_OK;
  }

 private:
  UINT64 id_;
  BOOL success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
};

class FakeProcessFailedArgs final : public Fake<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Fake({IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// The taskbar's progress calls, in order.
class FakeTaskbar final : public ComObject<ITaskbarList3> {
 public:
  // ITaskbarList3 is implemented directly, without a stub below it, so the methods that play no
  // part here have to be defined too and say E_NOTIMPL.
  explicit FakeTaskbar(Record& record) : r_(record) {}
  // Recorded as "value done/total", for example "value 1/2". The window handle is ignored, so the
  // record does not tell whose button was meant.
  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND, ULONGLONG done, ULONGLONG total) override {
    r_.taskbar.push_back("value " + std::to_string(done) + "/" + std::to_string(total));
    return S_OK;
  }
  // The flag is recorded as its number: 0 is no progress, 1 indeterminate, 2 normal and 4 error,
  // so "state 4" in an expected list is the red button.
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND, TBPFLAG flags) override {
    r_.taskbar.push_back("state " + std::to_string(static_cast<int>(flags)));
    return S_OK;
  }
  // Succeeds because ITaskbarList requires HrInit before its other methods; a failure here would
  // tell the window that the taskbar cannot be used.
  HRESULT STDMETHODCALLTYPE HrInit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return E_NOTIMPL; }

 private:
  // There is no id list as in Fake, so the interface and its two older versions are checked by
  // hand.
  bool answers_to(REFIID iid) const override {
    return IsEqualIID(iid, IID_ITaskbarList) || IsEqualIID(iid, IID_ITaskbarList2) ||
           IsEqualIID(iid, IID_ITaskbarList3);
  }
  Record& r_;
};

class FakeNewWindowArgs final : public Fake<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindowArgs() : Fake({IID_ICoreWebView2NewWindowRequestedEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    return co_string(L"https://example.com/", uri);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  // Read after the handler returns. Left FALSE, it would mean that the runtime may open the new
  // window itself.
  BOOL handled = FALSE;
};

// A message from the page: the address of the document that sent it and the JSON text of its body.
// Both are converted to UTF-16 once, when the object is made, so the getters only copy out.
class FakeMessageArgs final : public Fake<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessageArgs(const std::string& source, const std::string& json)
      : Fake({IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(trovella::platform::to_native(source)),
        json_(trovella::platform::to_native(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return co_string(source_, value); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    return co_string(json_, value);
  }

 private:
  std::wstring source_, json_;
};

// Carries no data, since the handler needs nothing but the event itself: it marks the moment the
// new document replaces the old one.
class FakeContentLoadingArgs final : public Fake<StubICoreWebView2ContentLoadingEventArgs> {
 public:
  FakeContentLoadingArgs() : Fake({IID_ICoreWebView2ContentLoadingEventArgs}) {}
};

class FakeMenuItem final : public Fake<StubICoreWebView2ContextMenuItem> {
 public:
  explicit FakeMenuItem(std::string name)
      : Fake({IID_ICoreWebView2ContextMenuItem}), name_(std::move(name)) {}
  // A separator is written "-" in the tests' lists but reports a name of its own here, so code
  // that tells separators by kind and code that looks at names both get an answer.
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override {
    return co_string(trovella::platform::to_native(name_ == "-" ? "separator" : name_), value);
  }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* value) override {
    *value = name_ == "-" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                          : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    return S_OK;
  }
  const std::string name_;
};

// A context menu's entries by name, "-" for a separator.
class FakeMenuArgs final : public Fake<StubICoreWebView2ContextMenuRequestedEventArgs> {
  // The collection edits the list of its FakeMenuArgs through a reference. A removal is thus
  // visible in the test's object at once, and the arguments must outlive the collection.
  class Items final : public Fake<StubICoreWebView2ContextMenuItemCollection> {
   public:
    explicit Items(std::vector<std::string>& names)
        : Fake({IID_ICoreWebView2ContextMenuItemCollection}), names_(names) {}
    // Counted anew on each call, so it shrinks as entries are removed; a count taken before a
    // removal is out of date after it.
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* value) override {
      *value = static_cast<UINT32>(names_.size());
      return S_OK;
    }
    // Makes a new item on each call, whose first reference belongs to the caller. An index past
    // the end gives E_INVALIDARG and leaves the out parameter untouched.
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 i,
                                              ICoreWebView2ContextMenuItem** out) override {
      if (i >= names_.size()) return E_INVALIDARG;
      *out = new FakeMenuItem(names_[i]);
      return S_OK;
    }
    // Later entries move down by one. Removing index 0 of {"back", "reload"} leaves "reload" at 0,
    // so a loop going upwards must not advance after a removal, or it skips an entry.
    HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 i) override {
      if (i >= names_.size()) return E_INVALIDARG;
      names_.erase(names_.begin() + i);
      return S_OK;
    }

   private:
    std::vector<std::string>& names_;
  };

 public:
  explicit FakeMenuArgs(std::vector<std::string> entries)
      : Fake({IID_ICoreWebView2ContextMenuRequestedEventArgs}), names(std::move(entries)) {}
  // Gives a new collection object each time, but they all work on the one names list, so changes
  // made through one are seen through the next.
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
    *out = new Items(names);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  std::vector<std::string> names;
  BOOL handled = FALSE;
};

// The web view. It only records what it is asked and keeps the handlers it is given: Navigate and
// Reload raise no events, so a test invokes NavigationStarting, ContentLoading and the others
// itself and decides their order.
class FakeWebView final : public Fake<StubICoreWebView2_11> {
 public:
  explicit FakeWebView(Record& record)
      : Fake({IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3, IID_ICoreWebView2_4,
              IID_ICoreWebView2_5, IID_ICoreWebView2_6, IID_ICoreWebView2_7, IID_ICoreWebView2_8,
              IID_ICoreWebView2_9, IID_ICoreWebView2_10, IID_ICoreWebView2_11}),
        r_(record),
        settings_(adopt<ICoreWebView2Settings>(new FakeSettings(record))) {}

  // Logged, so that a test can see the settings being fetched before the handlers are added and
  // before the first navigation. The extra reference is the caller's.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    r_.log.push_back("settings");
    *out = settings_.get();
    settings_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    r_.log.push_back("navigate " + trovella::platform::to_text_lossy(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    r_.log.push_back("reload");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    r_.log.push_back("filter " + trovella::platform::to_text_lossy(uri) +
                     (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ? " all" : " some"));
    return S_OK;
  }
  // The completion handler is kept and not run. A test calls script_done->Invoke() when it wants
  // the injection to have finished, which makes the gap between asking and finishing visible.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    r_.log.push_back("script");
    r_.script = trovella::platform::to_text_lossy(script);
    script_done =
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(done);
    return S_OK;
  }
  // Only records, with the calling thread. Event batches and answers both arrive through here, so
  // their order in posted is the order the page would see.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
    r_.posted.push_back({GetCurrentThreadId(), trovella::platform::to_text_lossy(message)});
    return S_OK;
  }
  // The completion handler is never called. The log entry exists so that a test can show that no
  // answer travels this way.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    r_.log.push_back("execute script");
    return S_OK;
  }
// Defines add_NAME and a public on_NAME that keeps the handler, for a test to invoke as the
// runtime would. Registering again replaces the earlier handler, which is what happens when the
// view is set up anew on this same object. The token has one fixed value, as nothing here removes
// a handler.
#define TROVELLA_FAKE_EVENT(name)                                                  \
  HRESULT STDMETHODCALLTYPE add_##name(ICoreWebView2##name##EventHandler* handler, \
                                       EventRegistrationToken* token) override {   \
    r_.log.push_back("add " #name);                                                \
    on_##name = ComPtr<ICoreWebView2##name##EventHandler>::share(handler);         \
    token->value = 1;                                                              \
    return S_OK;                                                                   \
  }                                                                                \
  ComPtr<ICoreWebView2##name##EventHandler> on_##name;
  TROVELLA_FAKE_EVENT(WebResourceRequested)
  TROVELLA_FAKE_EVENT(NavigationStarting)
  TROVELLA_FAKE_EVENT(NavigationCompleted)
  TROVELLA_FAKE_EVENT(ProcessFailed)
  TROVELLA_FAKE_EVENT(ContentLoading)
  TROVELLA_FAKE_EVENT(NewWindowRequested)
  TROVELLA_FAKE_EVENT(WebMessageReceived)
  TROVELLA_FAKE_EVENT(ContextMenuRequested)
#undef TROVELLA_FAKE_EVENT

  ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> script_done;

 private:
  Record& r_;
  ComPtr<ICoreWebView2Settings> settings_;
};

// Hands out the one fake web view it was built with and logs what is done to it: size, focus,
// visibility, moves and closing. Nothing is really shown or closed, so calls after "close" would
// still be recorded.
class FakeController final : public Fake<StubICoreWebView2Controller> {
 public:
  FakeController(Record& record, ComPtr<ICoreWebView2> webview)
      : Fake({IID_ICoreWebView2Controller}), r_(record), webview_(std::move(webview)) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    *out = webview_.get();
    webview_->AddRef();
    return S_OK;
  }
  // Logs the size only. The tests compare it with the window's client area, and a wrong left or
  // top edge would not show.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    r_.log.push_back("bounds " + std::to_string(bounds.right - bounds.left) + "x" +
                     std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    r_.log.push_back(reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC ? "focus"
                                                                           : "focus by key");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    r_.log.push_back(visible ? "visible" : "hidden");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    r_.log.push_back("moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    r_.log.push_back("close");
    return S_OK;
  }

 private:
  Record& r_;
  ComPtr<ICoreWebView2> webview_;
};

class FakeEnvironment final : public Fake<StubICoreWebView2Environment> {
 public:
  FakeEnvironment(Record& record, ComPtr<ICoreWebView2Controller> controller)
      : Fake({IID_ICoreWebView2Environment}), r_(record), controller_(std::move(controller)) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // The parent is checked at the moment of the call. The entry ends in "for the window" only if
    // the handle belongs to a live window, so the expected lists prove that the controller was
    // asked for with a real one.
    r_.log.push_back(std::string("controller") + (IsWindow(parent) ? " for the window" : ""));
    auto held = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(done);
    HRESULT result = S_OK;
    // One scripted result is used up per attempt and success follows once they run out: with
    // {busy, invalid state} the first two attempts fail and the third gets S_OK.
    if (!r_.controller_results.empty()) {
      result = r_.controller_results.front();
      r_.controller_results.pop_front();
    }
    // The completion runs on a later turn of pump(), never inside this call. The closure holds the
    // handler and the controller, so both live until then even if the caller has let go of them.
    r_.later.push_back([held, result, c = controller_] {
      // A failed completion carries no controller, so the handler has to look at the result before
      // it uses the pointer.
      held->Invoke(result, result == S_OK ? c.get() : nullptr);
    });
    // The request itself succeeds even when the scripted result is a failure; that one arrives
    // with the completion.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    auto* response = new FakeResponse();
    response->status = status;
    response->reason = trovella::platform::to_text_lossy(reason);
    response->headers = trovella::platform::to_text_lossy(headers);
    // Reads the stream to its end in pieces: a body of 5000 bytes comes as 4096, then 904, then 0.
    // The count is what ends the loop, because a short read may return S_FALSE, which still counts
    // as success. Without a stream the body stays empty.
    char buffer[4096];
    ULONG got = 0;
    while (content != nullptr && SUCCEEDED(content->Read(buffer, sizeof(buffer), &got)) &&
           got > 0) {
      response->body.append(buffer, got);
    }
    *out = response;
    return S_OK;
  }

 private:
  Record& r_;
  ComPtr<ICoreWebView2Controller> controller_;
};

// The sizes are the inner ones at 96 dpi. The tests scale them with MulDiv, so at 144 dpi the
// width of 1080 becomes 1620 pixels.
constexpr AppSettings kSettings{
    .app_id = "com.trovella.app",
    .name = "Trovella",
    .version = TROVELLA_VERSION,
    .width = 1080,
    .height = 760,
    .min_width = 820,
    .min_height = 560,
};

// Builds the view on the fakes and plays the runtime's part. A test starts the view, lets pump()
// run completions and window messages, then invokes the handlers kept in the fake web view and
// reads the outcome from the Record. The test's own thread is the UI thread, so handlers run
// inside the call that invokes them, while posted work needs pump().
class WebViewWin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window's thread must be in a single-threaded apartment, which the environment fake
    // checks and logs. It comes before the view is made, and TearDown undoes it after the view is
    // gone.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // Kept by its concrete type, as the tests need script_done and the on_ members. The controller
    // gets a shared reference to this same object.
    webview = adopt<FakeWebView>(new FakeWebView(r));
    controller = adopt<ICoreWebView2Controller>(
        new FakeController(r, ComPtr<ICoreWebView2>::share(webview.get())));
    environment = adopt<ICoreWebView2Environment>(new FakeEnvironment(r, controller));
    auto made =
        Win32WebView::create(kSettings, api(), L"C:\\users\\zoë\\Local\\com.trovella.app", calls());
    ASSERT_TRUE(made.ok()) << made.error();
    view = std::move(made.value());
    // Set before any test starts the view, so no failure is missed. The entry begins with the
    // HRESULT in decimal, which is why the tests build the expected text with std::to_string.
    view->set_failure_report([this](HRESULT result, const std::string& why) {
      failures.push_back(std::to_string(result) + " " + why);
    });
  }

  void TearDown() override {
    // The view has to go while COM is still initialised on this thread; what it releases and
    // closes belongs to that apartment.
    view.reset();
    CoUninitialize();
  }

  // The system's own calls but the taskbar's and the boxes', which are
  // recorded; the work area as `work_area` says when set.
  SystemCalls calls() {
    // Starts from the real calls and replaces only some, so the window, its messages and its
    // geometry stay those of the system.
    SystemCalls system = SystemCalls::real();
    system.taskbar = [this] { return ComPtr<ITaskbarList3>::adopt(new FakeTaskbar(r)); };
    // Answers at once without showing a box, which would otherwise block the test in a modal loop
    // that nobody ends.
    system.message_box = [this](HWND, const std::wstring& text, UINT) {
      r.asked.push_back(text);
      return r.answer;
    };
    // The rectangle is copied now, so work_area must be set before calls() runs. The view made in
    // SetUp is built while it is unset and uses the real work area.
    if (work_area) system.work_area = [area = *work_area](HWND) { return area; };
    // Counts the wake-ups sent for post() and lets other messages through untouched. A refused
    // wake-up is counted too. Workers call this as well as the UI thread, hence the atomic
    // counters.
    system.post_message = [this](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> BOOL {
      if (message == kPostedMessage) {
        ++wakeups;
        // The thread's message queue is full.
        if (refused_wakeups > 0) {
          // FALSE is what PostMessageW returns for a full queue. Each refusal uses up one, so with
          // refused_wakeups at 1 the next attempt goes through.
          --refused_wakeups;
          return FALSE;
        }
      }
      // The real call, so that messages take their usual way through the thread's queue and are
      // dispatched by pump().
      return PostMessageW(window, message, wparam, lparam);
    };
    return system;
  }

  WebView2Api api() {
    return WebView2Api{
        .browser_version = [](LPWSTR* out) { return co_string(L"131.0.2903.40", out); },
        .create_environment =
            [this](PCWSTR folder, ICoreWebView2EnvironmentOptions* options,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
              // Scripted results return before anything is logged or scheduled. That is why the
              // busy test counts two "environment" entries for three attempts. Entries here should
              // be failures: a success taken from the list would never be followed by a
              // completion.
              if (!create_results.empty()) {
                const HRESULT result = create_results.front();
                create_results.pop_front();
                return result;
              }
              if (create_result != S_OK) return create_result;
              APTTYPE type{};
              APTTYPEQUALIFIER qualifier{};
              CoGetApartmentType(&type, &qualifier);
              // The first single-threaded apartment of a process is reported as the main one, so
              // either type counts.
              const bool sta = type == APTTYPE_STA || type == APTTYPE_MAINSTA;
              r.log.push_back("environment " + trovella::platform::to_text_lossy(folder) +
                              (sta ? " sta" : " not sta"));
              // Read during the call, while the caller surely still holds the options; the
              // completion runs later, when they may be gone.
              read_scheme(options);
              auto held =
                  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(done);
              // Applies to attempts that have no entry of their own in environment_results. A test
              // that wants the failure to last sets this one; a test that wants it to pass fills
              // the list.
              HRESULT result = environment_result;
              if (!environment_results.empty()) {
                result = environment_results.front();
                environment_results.pop_front();
              }
              // Delivered by pump(), as the controller's is. The result is fixed here but the
              // environment pointer is fetched when the completion runs, and only for success.
              r.later.push_back([this, held, result] {
                held->Invoke(result, result == S_OK ? environment.get() : nullptr);
              });
              return S_OK;
            },
    };
  }

  // Turns the options into the strings scheme and target_version, which a test can compare at a
  // glance. An ASSERT here ends only this function, so a failure shows as a test failure and as
  // strings left empty.
  void read_scheme(ICoreWebView2EnvironmentOptions* options) {
    auto four = ComPtr<ICoreWebView2EnvironmentOptions>::share(options)
                    .query<ICoreWebView2EnvironmentOptions4>(IID_ICoreWebView2EnvironmentOptions4);
    ASSERT_TRUE(four);
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
    ASSERT_EQ(four->GetCustomSchemeRegistrations(&count, &schemes), S_OK);
    ASSERT_EQ(count, 1u);
    CoString name;
    // Both start at the opposite of what the test expects, so a getter that leaves its value
    // untouched is noticed: the expected text has "authority" and lacks "secure".
    BOOL secure = TRUE, authority = FALSE;
    schemes[0]->get_SchemeName(name.put());
    schemes[0]->get_TreatAsSecure(&secure);
    schemes[0]->get_HasAuthorityComponent(&authority);
    UINT32 origins = 0;
    LPWSTR* list = nullptr;
    schemes[0]->GetAllowedOrigins(&origins, &list);
    scheme = trovella::platform::to_text_lossy(name.view()) + (secure ? " secure" : "") +
             (authority ? " authority" : "");
    // Three kinds of memory go back here: the strings, the arrays that held them, and the
    // reference to the registration. The array is freed after its elements, since they are reached
    // through it.
    for (UINT32 i = 0; i < origins; ++i) {
      scheme += " " + trovella::platform::to_text_lossy(list[i]);
      CoTaskMemFree(list[i]);
    }
    CoTaskMemFree(list);
    schemes[0]->Release();
    CoTaskMemFree(schemes);
    CoString target;
    options->get_TargetCompatibleBrowserVersion(target.put());
    target_version = trovella::platform::to_text_lossy(target.view());
  }

  // Runs the fakes' completions and the window's messages until `done` holds
  // (or, without one, until nothing is left to do); false on a timeout.
  bool pump(const std::function<bool()>& done = nullptr, int timeout_ms = 10000) {
    // A steady clock, so that a change of the system's time cannot shorten or stretch the wait.
    // The deadline is looked at between turns only: a message that opens a modal loop can hold
    // pump() for longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      // The list is taken over before it is run, because a completion may schedule the next one,
      // as the environment's leads to the controller's. Running the live list would break the loop
      // over it; this way the new ones wait for the next turn, as with the runtime.
      auto later = std::move(r.later);
      r.later.clear();
      for (auto& fn : later) fn();
      MSG message;
      // Counts the completions just run, so a turn in which something happened is followed by
      // another before the loop is called idle.
      bool any = !later.empty();
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        any = true;
        // Only noted, and the loop goes on: the tests still want to see what happens after the
        // window has gone. The flag is never reset within a test.
        if (message.message == WM_QUIT) quit = true;
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      // Idle means that this turn ran no completion, dispatched no message and left nothing
      // scheduled. A timer that is still to fire does not count, so a test that depends on one
      // must pass a condition. A condition that is always false simply spends the whole timeout.
      if (done ? done() : (!any && r.later.empty())) return true;
      // Sleeps until a message arrives, but 5 ms at most, since a condition may be changed by
      // another thread without any message.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return false;
  }

  // Up to the page's load, the bridge script injected.
  void load() {
    ASSERT_TRUE(view->start());
    // Runs the environment's and then the controller's completion, after which the view has asked
    // for its script to be injected.
    ASSERT_TRUE(pump());
    ASSERT_TRUE(webview->script_done);
    webview->script_done->Invoke(S_OK, L"1");
    // The fake's Navigate only logs, so the start and the commit of the load are played here.
    // Until the second one, events for the page are held back.
    auto args = adopt(new FakeNavigationArgs("trovella://app/index.html"));
    webview->on_NavigationStarting->Invoke(webview.get(), args.get());
    ASSERT_FALSE(args->cancel);
    auto loading = adopt(new FakeContentLoadingArgs());
    webview->on_ContentLoading->Invoke(webview.get(), loading.get());
    const std::string head = "const secret = '";
    const auto at = r.script.find(head);
    ASSERT_NE(at, std::string::npos);
    // The bridge takes part in no call without this run's secret, so the tests read it from the
    // injected script: the 32 characters after the opening quote. A change of that line in the
    // script breaks the search above and stops load() there.
    secret = r.script.substr(at + head.size(), 32);
  }

  // Delivers a page message on the calling thread, inside the runtime's call as far as the view
  // can tell. Whatever the handler does directly is done when this returns; what it posts needs
  // pump().
  void message(const std::string& source, const json& body) {
    auto args = adopt(new FakeMessageArgs(source, body.dump()));
    webview->on_WebMessageReceived->Invoke(webview.get(), args.get());
  }

  // Parsed, so that comparisons do not depend on the order of keys or on spacing.
  std::vector<json> posted() const {
    std::vector<json> out;
    for (const auto& p : r.posted) out.push_back(json::parse(p.json));
    return out;
  }

  // Declared first and so destroyed last: the fakes keep references to it.
  Record r;
  // The same object serves every controller a test sees. After a re-creation its script_done and
  // on_ members hold what the new setup registered.
  ComPtr<FakeWebView> webview;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2Environment> environment;
  std::unique_ptr<Win32WebView> view;
  std::vector<std::string> failures;
  std::optional<RECT> work_area;
  HRESULT create_result = S_OK;
  HRESULT environment_result = S_OK;
  // Given first, one per attempt: what creating the environment returns,
  // and what its completion gives.
  std::deque<HRESULT> create_results, environment_results;
  // The first two are filled by read_scheme() when the environment is asked for, the last by
  // load(). Before that they are empty.
  std::string scheme, target_version, secret;
  bool quit = false;
  // post()'s wake-up messages, and how many more of them fail.
  std::atomic<int> wakeups{0};
  std::atomic<int> refused_wakeups{0};
};

// Follows the start from the first call to the first navigation and then resizes the window. The
// comparison is with the whole log, so an extra call or a changed order fails as surely as a
// missing one.
TEST_F(WebViewWin, CreationOrderSettingsAndTheBridgeBeforeTheFirstNavigation) {
  ASSERT_TRUE(view->start());
  ASSERT_TRUE(pump());
  EXPECT_TRUE(IsWindowVisible(view->window()));
  wchar_t title[64] = {};
  GetWindowTextW(view->window(), title, 64);
  EXPECT_STREQ(title, L"Trovella");
  RECT client{};
  GetClientRect(view->window(), &client);
  // The window may be on a scaled display, so expected sizes are derived from its own dpi: 760
  // stays 760 at 96 dpi and becomes 1140 at 144.
  const int dpi = static_cast<int>(GetDpiForWindow(view->window()));
  EXPECT_EQ(client.right, MulDiv(1080, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(760, dpi, 96));
  const std::string bounds =
      "bounds " + std::to_string(client.right) + "x" + std::to_string(client.bottom);

  // The word "secure" is missing on purpose: the scheme is registered with an authority part and
  // one allowed origin, but without being treated as secure.
  EXPECT_EQ(scheme, "trovella authority trovella://app");
  EXPECT_EQ(target_version, "131.0.2903.40");
  const std::vector<std::string> expected{
      "environment C:\\users\\zoë\\Local\\com.trovella.app sta",
      "controller for the window",
      "settings",
      "add WebResourceRequested",
      "add NavigationStarting",
      "add NavigationCompleted",
      "add ProcessFailed",
      "add ContentLoading",
      "add NewWindowRequested",
      "add ContextMenuRequested",
      "add WebMessageReceived",
      bounds,
      "focus",
      "filter trovella://* all",
      "script",
  };
  // "script" is the last entry, with no "navigate" after it: the view waits for the injection to
  // complete before it loads the page. Otherwise the page's own scripts could run without the
  // bridge.
  EXPECT_EQ(r.log, expected);
  EXPECT_EQ(r.settings, (std::map<std::string, BOOL>{
                            {"IsScriptEnabled", TRUE},
                            {"IsWebMessageEnabled", TRUE},
                            {"AreDefaultScriptDialogsEnabled", TRUE},
                            {"AreDevToolsEnabled", FALSE},
                            {"IsStatusBarEnabled", FALSE},
                            {"IsZoomControlEnabled", FALSE},
                            {"AreHostObjectsAllowed", FALSE},
                            {"IsBuiltInErrorPageEnabled", TRUE},
                            {"AreBrowserAcceleratorKeysEnabled", FALSE},
                            {"IsPinchZoomEnabled", FALSE},
                            {"IsSwipeNavigationEnabled", FALSE},
                        }));
  // The bridge, bound to this run's secret.
  EXPECT_NE(r.script.find("__trovella_deliver"), std::string::npos);
  // The placeholder must be gone from the text. Left in, every run would share one known value
  // instead of a secret of its own.
  EXPECT_EQ(r.script.find("@SECRET@"), std::string::npos);

  // The page is loaded only once the script is in.
  ASSERT_TRUE(webview->script_done);
  webview->script_done->Invoke(S_OK, L"1");
  EXPECT_EQ(r.log.back(), "navigate trovella://app/index.html");

  // Resizing the window resizes the web view.
  SetWindowPos(view->window(), nullptr, 0, 0, 1400, 1000, SWP_NOZORDER | SWP_NOMOVE);
  // Read again, because SetWindowPos sets the outer size and the frame takes its share. The size
  // messages are sent before that call returns, so the log can be checked without pump().
  GetClientRect(view->window(), &client);
  EXPECT_EQ(r.log.back(),
            "bounds " + std::to_string(client.right) + "x" + std::to_string(client.bottom));
  // Never below the minimum inner size.
  SetWindowPos(view->window(), nullptr, 0, 0, 100, 100, SWP_NOZORDER | SWP_NOMOVE);
  GetClientRect(view->window(), &client);
  EXPECT_GE(client.right, MulDiv(820, dpi, 96));
  EXPECT_GE(client.bottom, MulDiv(560, dpi, 96));
  EXPECT_TRUE(failures.empty());
}

// Plays resource requests and looks at the response given. An unknown file under our own host is a
// 404, another host a 403; neither has a body.
TEST_F(WebViewWin, EachPageFileWithItsBytesAndTypeAnythingElseRefused) {
  load();
  struct Case {
    const char* uri;
    int status;
    const char* headers;
    const char* file;
  };
  const Case cases[] = {
      {"trovella://app/index.html", 200, "Content-Type: text/html; charset=utf-8", "/index.html"},
      {"trovella://app/styles.css", 200, "Content-Type: text/css; charset=utf-8", "/styles.css"},
      {"trovella://app/i18n.js", 200, "Content-Type: text/javascript; charset=utf-8", "/i18n.js"},
      {"trovella://app/main.js", 200, "Content-Type: text/javascript; charset=utf-8", "/main.js"},
      {"trovella://app/secret.txt", 404, "Content-Type: text/plain; charset=utf-8", nullptr},
      {"trovella://other/index.html", 403, "Content-Type: text/plain; charset=utf-8", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto args = adopt(new FakeRequestArgs(c.uri));
    webview->on_WebResourceRequested->Invoke(webview.get(), args.get());
    ASSERT_TRUE(args->response);
    // Sound because the fake environment makes every response of these tests, so the object behind
    // the interface is a FakeResponse.
    auto* response = static_cast<FakeResponse*>(args->response.get());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers, c.headers);
    // Compared with the bytes built into the program, not with a copy in the test. The lookup is
    // evaluated only for cases that name a file, since its result is dereferenced.
    EXPECT_EQ(response->body, c.file ? std::string(find_page_file(c.file)->bytes) : "");
  }
}

TEST_F(WebViewWin, NavigationAwayNewWindowsAndPageMenuEntriesAreRefused) {
  load();
  struct Case {
    const char* uri;
    bool cancelled;
  };
  // Besides foreign schemes, the list has another host under our scheme and "trovellax", which
  // merely starts with our scheme's name: a check by prefix would let that one through.
  const Case cases[] = {
      {"trovella://app/index.html", false},
      {"https://example.com/", true},
      {"file:///C:/Users/zoe/notes.txt", true},
      {"data:text/html,<p>hi</p>", true},
      {"trovella://other/index.html", true},
      {"trovellax://app/", true},
      {"about:blank", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto args = adopt(new FakeNavigationArgs(c.uri));
    webview->on_NavigationStarting->Invoke(webview.get(), args.get());
    EXPECT_EQ(args->cancel != FALSE, c.cancelled);
  }
  auto window = adopt(new FakeNewWindowArgs());
  webview->on_NewWindowRequested->Invoke(webview.get(), window.get());
  EXPECT_TRUE(window->handled);

  // The context menu keeps its editing entries only; with none, there is no menu.
  auto menu =
      adopt(new FakeMenuArgs({"back", "forward", "reload", "-", "cut", "copy", "paste", "-", "-",
                              "selectAll", "-", "saveAs", "print", "-", "inspectElement"}));
  webview->on_ContextMenuRequested->Invoke(webview.get(), menu.get());
  // Removing entries leaves separators behind, and those at the start, at the end or next to
  // another one go too. Of the three around "paste" and "selectAll" one remains, and the one after
  // "reload" disappears because nothing stands before it.
  EXPECT_EQ(menu->names, (std::vector<std::string>{"cut", "copy", "paste", "-", "selectAll"}));
  EXPECT_FALSE(menu->handled);
  auto page_menu = adopt(new FakeMenuArgs({"back", "reload", "-", "saveAs", "print"}));
  webview->on_ContextMenuRequested->Invoke(webview.get(), page_menu.get());
  EXPECT_TRUE(page_menu->names.empty());
  // With no editing entry left the list is emptied and the request marked as handled, which keeps
  // the runtime from showing an empty menu.
  EXPECT_TRUE(page_menu->handled);

  // While our page loads anew, events wait for the new document.
  auto again = adopt(new FakeNavigationArgs("trovella://app/index.html"));
  // Starting a navigation to our own page is enough to hold events back. The send below still
  // succeeds: the event is queued, not refused.
  webview->on_NavigationStarting->Invoke(webview.get(), again.get());
  ASSERT_TRUE(view->send_event("scan-progress", "{}"));
  (void)pump([] { return false; }, 200);
  // The pump() before this ran its full 200 ms, so a delivery by timer would have had time to show
  // up.
  EXPECT_TRUE(r.posted.empty());
  auto loading = adopt(new FakeContentLoadingArgs());
  webview->on_ContentLoading->Invoke(webview.get(), loading.get());
  EXPECT_TRUE(pump([this] { return !r.posted.empty(); }));
}

// Sends one message for each way a call can be right or wrong and then compares everything the
// handler saw and everything the page was sent. Ids are numbered on from 7, so an answer can be
// traced to its message.
TEST_F(WebViewWin, CallsAreAnsweredByIdOnlyForOurPageWithTheSecret) {
  std::vector<std::string> calls;
  // Answers inside the handler, so the replies are posted without pump(). "scan" succeeds and any
  // other command fails, which covers both forms of an answer.
  view->set_call_handler([&](std::string_view command, std::string_view args, Answer answer) {
    calls.push_back(std::string(command) + " " + std::string(args));
    answer.send(command == "scan" ? Reply::value(R"({"dirs":[]})") : Reply::error("no such root"));
  });
  load();
  const std::string page = "trovella://app/index.html";
  message(page, {{"secret", secret},
                 {"kind", "call"},
                 {"command", "scan"},
                 {"args", R"({"root":"C:\\"})"},
                 {"id", 7}});
  // Sent without "args"; the handler then gets "{}" and never has to deal with a missing value.
  message(page, {{"secret", secret}, {"kind", "call"}, {"command", "delete_dirs"}, {"id", 8}});
  // A wrong secret, and in the next message none at all. The handler is not called, but since the
  // message comes from our page and has an id, the call is settled with an error and does not
  // hang.
  message(page, {{"secret", "0123"}, {"kind", "call"}, {"command", "scan"}, {"id", 9}});
  message(page, {{"kind", "call"}, {"command", "scan"}, {"id", 10}});
  // Another document, or a message that cannot be answered: ignored.
  message("https://example.com/",
          {{"secret", secret}, {"kind", "call"}, {"command", "scan"}, {"id", 11}});
  message("trovella://other/",
          {{"secret", secret}, {"kind", "call"}, {"command", "scan"}, {"id", 12}});
  message(page, {{"secret", secret}, {"kind", "call"}, {"command", "scan"}});
  message(page, {{"secret", secret}, {"kind", "other"}, {"command", "x"}, {"id", 13}});

  // Only ids 7 and 8 reached the handler.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(scan {"root":"C:\\"})", "delete_dirs {}"}));
  EXPECT_EQ(posted(), (std::vector<json>{
                          {{"id", 7}, {"ok", true}, {"value", R"({"dirs":[]})"}},
                          {{"id", 8}, {"ok", false}, {"value", "no such root"}},
                          {{"id", 9}, {"ok", false}, {"value", "Command scan not allowed by ACL"}},
                          {{"id", 10}, {"ok", false}, {"value", "Command scan not allowed by ACL"}},
                          {{"id", 13}, {"ok", false}, {"value", "Command x not found"}},
                      }));
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "execute script"), 0);
}

// Three threads send 1500 events each while the page's call is open, and the answer follows from a
// worker. The numbers encode sender and position, so order can be checked per thread; between
// threads there is none to check.
TEST_F(WebViewWin, WorkersEventsArriveOnTheUiThreadInOrderBeforeTheAnswer) {
  constexpr int kThreads = 3;
  constexpr int kEach = 1500;  // more than one batch per delivery
  std::vector<std::thread> workers;
  view->set_call_handler([&](std::string_view, std::string_view, Answer answer) {
    // The job: its workers send events, then the answer comes back through post().
    workers.emplace_back([this, answer = std::move(answer)]() mutable {
      std::vector<std::thread> senders;
      for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
          for (int i = 0; i < kEach; ++i) {
            view->send_event("scan-progress", "{\"n\":" + std::to_string(t * kEach + i) + "}");
          }
        });
      }
      // The senders are joined before the answer is posted, so each event was queued first. Only
      // then does the promise that the answer comes last apply.
      for (auto& s : senders) s.join();
      // The closure may be copied on its way to the UI thread, so the Answer sits behind a
      // shared_ptr. That also lets a closure that is not mutable resolve it.
      view->post([answer = std::make_shared<Answer>(std::move(answer))] { answer->resolve("{}"); });
    });
  });
  load();
  message("trovella://app/index.html",
          {{"secret", secret}, {"kind", "call"}, {"command", "scan"}, {"id", 1}});
  // Answers have an "id" and batches of events have "events", so the wait ends when the newest
  // message is an answer.
  ASSERT_TRUE(pump(
      [this] { return !r.posted.empty() && json::parse(r.posted.back().json).contains("id"); }));
  for (auto& w : workers) w.join();

  const DWORD ui = GetCurrentThreadId();
  // The highest number seen per sender, starting below 0 so that the first one passes. Dividing by
  // kEach gives the sender: 1499 belongs to thread 0 and 1500 to thread 1.
  std::vector<int> last(kThreads, -1);
  int events = 0;
  for (std::size_t i = 0; i < r.posted.size(); ++i) {
    EXPECT_EQ(r.posted[i].thread, ui);
    const json message = json::parse(r.posted[i].json);
    if (i + 1 == r.posted.size()) {
      EXPECT_EQ(message, json::parse(R"({"id":1,"ok":true,"value":"{}"})"));
      break;
    }
    ASSERT_EQ(message["secret"], secret);
    for (const json& event : message["events"]) {
      ASSERT_EQ(event[0], "scan-progress");
      const int n = event[1]["n"].get<int>();
      // Strictly greater also rules out duplicates. Together with the total checked at the end, no
      // event is lost or repeated.
      EXPECT_GT(n, last[static_cast<std::size_t>(n / kEach)]);
      last[static_cast<std::size_t>(n / kEach)] = n;
      ++events;
    }
  }
  // Every event reached the page, all before the answer.
  EXPECT_EQ(events, kThreads * kEach);
}

// Calls are numbered per document, so after a reload the ids 1 and 2 exist twice. The test leaves
// two calls of the old document open, makes two with the same ids in the new one and answers all
// four; only the new document's answers may reach the page.
TEST_F(WebViewWin, AnAnswerMeantForAReplacedDocumentNeverSettlesACallOfTheNewOne) {
  std::vector<Answer> answers;
  view->set_call_handler([&](std::string_view, std::string_view, Answer answer) {
    answers.push_back(std::move(answer));
  });
  load();
  const auto call = [this](int id) {
    message("trovella://app/index.html",
            {{"secret", secret}, {"kind", "call"}, {"command", "scan"}, {"id", id}});
  };
  const auto navigate = [this] {
    auto args = adopt(new FakeNavigationArgs("trovella://app/index.html"));
    webview->on_NavigationStarting->Invoke(webview.get(), args.get());
  };
  const auto commit = [this] {
    auto loading = adopt(new FakeContentLoadingArgs());
    webview->on_ContentLoading->Invoke(webview.get(), loading.get());
  };
  struct Case {
    const char* name;
    // Until the shown document starts going, then until a new one is there.
    std::function<void()> leave, arrive;
  };
  const Case cases[] = {
      // The renderer gone, or hung and the user said reload.
      {"reloaded", navigate, commit},
      {"in a new web view, the browser process gone",
       [this] {
         auto args = adopt(
             new FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
         webview->on_ProcessFailed->Invoke(webview.get(), args.get());
       },
       [&] {
         // Setting up the new controller needs the loop, so nothing below works before this. The
         // script's completion then leads to the navigation, which is played by hand.
         ASSERT_TRUE(pump());
         webview->script_done->Invoke(S_OK, L"1");
         navigate();
         commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers.clear();
    r.posted.clear();
    call(1);
    c.leave();
    // Still the old document's own, though a new one is on its way.
    call(2);
    c.arrive();
    // The new document numbers its calls from 1 again.
    call(1);
    call(2);
    // In order of arrival: 0 and 1 are the old document's calls, 2 and 3 the new one's. The
    // indices below rely on this.
    ASSERT_EQ(answers.size(), 4u);
    // The old document's jobs end last, from a worker as jobs do.
    std::thread job([&] {
      const char* values[] = {"old 1", "old 2", "new 1", "new 2"};
      // The new calls are answered first and the old ones last, so a late answer with a matching
      // id would appear as an extra entry in the comparison.
      for (int i : {2, 3, 0, 1}) {
        view->post([answer = std::make_shared<Answer>(std::move(answers[i])), value = values[i]] {
          answer->resolve(json(value).dump());
        });
      }
    });
    job.join();
    ASSERT_TRUE(pump());
    // Just two messages: the old answers are dropped and not delivered as errors. The inner quotes
    // come from dump(), which makes each value a JSON string.
    EXPECT_EQ(posted(), (std::vector<json>{
                            {{"id", 1}, {"ok", true}, {"value", "\"new 1\""}},
                            {{"id", 2}, {"ok", true}, {"value", "\"new 2\""}},
                        }));
  }
  EXPECT_TRUE(failures.empty());
}

// A refused wake-up must not lose the work behind it, and many posts must not flood the message
// queue. The first part lets one wake-up fail, the second posts a thousand closures between two
// answers.
TEST_F(WebViewWin, PostsWakeTheWindowOnceAndSurviveAFullMessageQueueInOrder) {
  std::vector<Answer> answers;
  view->set_call_handler([&](std::string_view, std::string_view, Answer answer) {
    answers.push_back(std::move(answer));
  });
  load();
  for (int id : {1, 2}) {
    message("trovella://app/index.html",
            {{"secret", secret}, {"kind", "call"}, {"command", "scan"}, {"id", id}});
  }
  ASSERT_EQ(answers.size(), 2u);
  // Clears wake-ups still under way, so that one of them cannot deliver the answer the next step
  // expects to be stuck.
  ASSERT_TRUE(pump());
  // Takes the Answer out of the vector and returns a closure for a thread to run. It only posts;
  // the resolving happens on the UI thread.
  const auto answer_from_worker = [this](Answer& answer, const char* value) {
    return [this, answer = std::make_shared<Answer>(std::move(answer)), value] {
      view->post([answer, value] { answer->resolve(value); });
    };
  };
  // The thread's message queue is full as a job answers: nothing wakes the
  // window yet, but the answer waits.
  refused_wakeups = 1;
  std::thread(answer_from_worker(answers[0], "1")).join();
  (void)pump([] { return false; }, 200);
  EXPECT_TRUE(r.posted.empty());

  // The next post wakes it, once for a flood, and all run on the UI thread in
  // the order posted.
  wakeups = 0;
  // Needs no lock: the closures that fill it run on this thread, inside pump().
  std::vector<int> ran;
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) view->post([&ran, i] { ran.push_back(i); });
    answer_from_worker(answers[1], "2")();
  }).join();
  // The count is exact because this thread was waiting in join() and could not take anything out
  // in between: 1001 posts, one wake-up.
  EXPECT_EQ(wakeups.load(), 1);
  ASSERT_TRUE(pump([this] { return r.posted.size() == 2; }));
  // The answer stuck since the refused wake-up comes first, before the one posted after the
  // thousand closures.
  EXPECT_EQ(posted(), (std::vector<json>{{{"id", 1}, {"ok", true}, {"value", "1"}},
                                         {{"id", 2}, {"ok", true}, {"value", "2"}}}));
  for (const auto& p : r.posted) EXPECT_EQ(p.thread, GetCurrentThreadId());
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
}

// Posted closures can hold objects that belong to the UI thread. The test shows that closing the
// window destroys the waiting ones there without running them.
TEST_F(WebViewWin, WhatIsStillPostedWhenTheWindowGoesIsDestroyedOnTheUiThreadUnrun) {
  load();
  // Writes down the thread that destroys it. Its owner is the posted closure, so this tells when
  // and where that closure goes.
  struct Witness {
    explicit Witness(std::atomic<DWORD>& on) : destroyed_on(on) {}
    ~Witness() { destroyed_on = GetCurrentThreadId(); }
    std::atomic<DWORD>& destroyed_on;
  };
  std::atomic<DWORD> destroyed_on{0};
  std::atomic<bool> ran{false};
  // The thread's own pointer ends with the lambda, so after join() the queued closure holds the
  // last one.
  std::thread([&] {
    auto witness = std::make_shared<Witness>(destroyed_on);
    view->post([witness, &ran] { ran = true; });
  }).join();
  // No thread has the id 0, so 0 still means "not destroyed".
  EXPECT_EQ(destroyed_on.load(), 0u);
  // Sent from the window's own thread, the message is handled before the call returns, so the
  // result can be checked at once.
  SendMessageW(view->window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(destroyed_on.load(), GetCurrentThreadId());
  // Posted once the window is gone: never run either.
  view->post([&ran] { ran = true; });
  ASSERT_TRUE(pump([this] { return quit; }));
  pump();
  EXPECT_FALSE(ran);
}

// Closes the window while a worker keeps sending and a call is unanswered. Neither may reach the
// page afterwards, and the worker learns of the end by send_event() returning false.
TEST_F(WebViewWin, ClosingWithAJobRunningEndsTheLoopAndSendsNothingMore) {
  Answer pending;
  view->set_call_handler(
      [&](std::string_view, std::string_view, Answer answer) { pending = std::move(answer); });
  load();
  message("trovella://app/index.html",
          {{"secret", secret}, {"kind", "call"}, {"command", "scan"}, {"id", 1}});
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread job([&] {
    while (!stop) {
      if (!view->send_event("scan-progress", "{}")) ++refused;
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(pump([this] { return !r.posted.empty(); }));
  SendMessageW(view->window(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(view->closed());
  EXPECT_EQ(r.log.back(), "close");
  ASSERT_TRUE(pump([this] { return quit; }));
  // Counted after the quit message; from here on the number must not change.
  const std::size_t sent = r.posted.size();
  // The job goes on: its events are refused and its answer goes nowhere.
  ASSERT_TRUE(pump([&] { return refused > 0; }));
  // The Answer outlives the window. Resolving it must do no harm and post nothing.
  pending.resolve("{}");
  stop = true;
  job.join();
  pump();
  EXPECT_EQ(r.posted.size(), sent);
}

TEST_F(WebViewWin, TheFolderPickerOpensOnlyOnceTheMessageHandlerHasReturned) {
  load();
  const std::wstring title = L"Choose — 选择";
  message("trovella://app/index.html", {{"secret", secret},
                                        {"kind", "folder"},
                                        {"title", trovella::platform::to_text_lossy(title)},
                                        {"id", 3}});
  // Back from the handler, with no dialog yet: a modal one inside it would
  // have hung the runtime's call.
  EXPECT_EQ(FindWindowW(L"#32770", title.c_str()), nullptr);
  EXPECT_TRUE(r.posted.empty());
  std::atomic<bool> seen{false};
  // Another thread has to press Cancel, because the dialog runs a modal loop on this one and
  // pump() does not return meanwhile. It looks every 50 ms, 600 times at most, which is the same
  // 30 seconds the wait below allows.
  std::thread user([&] {
    for (int i = 0; i < 600 && !seen; ++i) {
      if (HWND dialog = FindWindowW(L"#32770", title.c_str())) {
        seen = true;
        SendMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
      }
      Sleep(50);
    }
  });
  r.log.clear();
  const bool answered = pump([this] { return !r.posted.empty(); }, 30000);
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // can still be joined ends the process.
  user.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(seen);
  // Cancelling is no error: the call succeeds with null as its value.
  EXPECT_EQ(posted(), (std::vector<json>{{{"id", 3}, {"ok", true}, {"value", nullptr}}}));
  // The keyboard is the page's again once the picker has closed.
  pump();
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.back(), "focus");
}

TEST_F(WebViewWin, AFailedCreationIsReportedAndClosesTheWindow) {
  // Not one of the busy codes, so the first attempt is the last. In the message 0x80070002 is the
  // Win32 code 2 wrapped as an HRESULT.
  environment_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(view->start());
  ASSERT_TRUE(pump([this] { return quit; }));
  EXPECT_TRUE(view->closed());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::to_string(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) +
                             " the WebView2 environment cannot be created (HRESULT 0x80070002)");
  EXPECT_EQ(view->failure(), "the WebView2 environment cannot be created (HRESULT 0x80070002)");
}

// Counts by prefix, as entries carry details after the name; "environment " is followed by the
// folder.
int count_of(const std::vector<std::string>& log, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      log.begin(), log.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

// A restart at once, or a second instance, while the last browser process
// still holds the data folder: the runtime answers busy for a moment, as the
// Win32 code or as its HRESULT, when asked and in its completion, and the
// window waits, growing, and tries again until the page loads.
TEST_F(WebViewWin, ABusyDataFolderIsWaitedForAndThePageLoads) {
  // The bare Win32 code is 170, a positive number, so SUCCEEDED() would take it for success. The
  // view has to recognise it by value, and the controller's second result below repeats this for
  // the completion.
  create_results = {static_cast<HRESULT>(ERROR_BUSY)};
  environment_results = {HRESULT_FROM_WIN32(ERROR_INVALID_STATE)};
  r.controller_results = {HRESULT_FROM_WIN32(ERROR_BUSY),
                          static_cast<HRESULT>(ERROR_INVALID_STATE)};
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(view->start());
  // A new script_done means that the setup got through. Watching for the quit as well ends the
  // wait early if the view gave up instead.
  ASSERT_TRUE(pump([this] { return static_cast<bool>(webview->script_done) || quit; }));
  const auto waited = std::chrono::steady_clock::now() - began;
  // The text after << is evaluated only when the expectation fails, so the empty list is not
  // indexed.
  EXPECT_TRUE(failures.empty()) << failures[0];
  EXPECT_FALSE(view->closed());
  EXPECT_EQ(count_of(r.log, "environment "), 2);  // the first refused before it began
  // Two scripted failures and then the success.
  EXPECT_EQ(count_of(r.log, "controller for the window"), 3);
  // Two waits for each: 200 and 400 ms, the controller's counted afresh.
  EXPECT_GE(waited, std::chrono::milliseconds(2 * (200 + 400) - 50));
  webview->script_done->Invoke(S_OK, L"1");
  EXPECT_EQ(count_of(r.log, "navigate trovella://app/index.html"), 1);
  // Closed here, so that its quit message ends this test's loop only.
  DestroyWindow(view->window());
  ASSERT_TRUE(pump([this] { return quit; }));
}

// Busy for longer than the attempts last: the error box, as before, after
// the last attempt, with the runtime's code.
TEST_F(WebViewWin, ABusyDataFolderThatStaysBusyEndsInTheErrorBox) {
  environment_result = HRESULT_FROM_WIN32(ERROR_BUSY);
  ASSERT_TRUE(view->start());
  ASSERT_TRUE(pump([this] { return quit; }));
  // Exactly as many attempts as the constant says, neither one more nor one fewer.
  EXPECT_EQ(count_of(r.log, "environment "), trovella::shell::kCreationAttempts);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::to_string(HRESULT_FROM_WIN32(ERROR_BUSY)) +
                             " the WebView2 environment cannot be created (HRESULT 0x800700AA)");
  EXPECT_TRUE(view->closed());
}

// Other failures are not waited for.
TEST_F(WebViewWin, AFailedControllerIsNotTriedAgain) {
  // Two failures are queued, so a second attempt would fail as well and raise the count below
  // instead of hiding behind a success.
  r.controller_results = {E_ACCESSDENIED, E_ACCESSDENIED};
  ASSERT_TRUE(view->start());
  ASSERT_TRUE(pump([this] { return quit; }));
  EXPECT_EQ(count_of(r.log, "controller for the window"), 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::to_string(E_ACCESSDENIED) +
                             " the WebView2 controller cannot be created (HRESULT 0x80070005)");
}

TEST_F(WebViewWin, FocusGoesToThePageWheneverTheWindowIsActivatedOrFocused) {
  load();
  // For WM_ACTIVATE the low word says how the window was activated and the high word whether it is
  // minimised.
  const std::pair<UINT, WPARAM> cases[] = {
      {WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0)},
      {WM_ACTIVATE, MAKEWPARAM(WA_CLICKACTIVE, 0)},
      {WM_SETFOCUS, 0},
  };
  for (const auto& [message, wparam] : cases) {
    SCOPED_TRACE(message);
    r.log.clear();
    SendMessageW(view->window(), message, wparam, 0);
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "focus"), r.log.end());
  }
  // Deactivated, or activated while minimised: the page is left alone.
  r.log.clear();
  SendMessageW(view->window(), WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
  // The 1 in the high word marks the window as minimised: it is active, but there is no page on
  // show to take the keyboard.
  SendMessageW(view->window(), WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 1), 0);
  EXPECT_EQ(std::find(r.log.begin(), r.log.end(), "focus"), r.log.end());
}

// Hiding and showing are counted, not just looked for, so a handler that repeats the call on each
// size message fails here.
TEST_F(WebViewWin, MinimisedTheWebViewIsHiddenRestoredShownMovedTold) {
  load();
  r.log.clear();
  ShowWindow(view->window(), SW_MINIMIZE);
  pump();
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "hidden"), 1);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "visible"), 0);
  r.log.clear();
  ShowWindow(view->window(), SW_RESTORE);
  pump();
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "visible"), 1);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "hidden"), 0);
  RECT client{};
  GetClientRect(view->window(), &client);
  EXPECT_NE(
      std::find(r.log.begin(), r.log.end(),
                "bounds " + std::to_string(client.right) + "x" + std::to_string(client.bottom)),
      r.log.end());
  // Resized while shown: nothing more to show.
  r.log.clear();
  SetWindowPos(view->window(), nullptr, 0, 0, 1300, 900, SWP_NOZORDER | SWP_NOMOVE);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "visible"), 0);

  r.log.clear();
  SetWindowPos(view->window(), nullptr, 40, 30, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
  pump();
  EXPECT_NE(std::find(r.log.begin(), r.log.end(), "moved"), r.log.end());
}

TEST_F(WebViewWin, TheFirstWindowKeepsItsSizeWhereItFitsElseFillsTheWorkArea) {
  const int dpi = static_cast<int>(GetDpiForWindow(view->window()));
  // Adds the frame and title bar to an inner size, because windows are placed by their outer size
  // and work areas are compared with that.
  const auto outer = [dpi](int width, int height) {
    RECT rect{0, 0, MulDiv(width, dpi, 96), MulDiv(height, dpi, 96)};
    AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
  };
  const SIZE wanted = outer(1080, 760);
  const SIZE least = outer(820, 560);
  struct Case {
    const char* name;
    RECT work;
    SIZE size;  // the window's outer size
  };
  // The work areas are derived from the wanted size, so the cases hold at any dpi. In the third
  // the area is 50 pixels narrower and 50 taller than the window: the width shrinks to fit, the
  // height stays as asked. In the last the minimum wins although it does not fit.
  const Case cases[] = {
      {"room to spare", {0, 0, 3000, 2000}, wanted},
      // A laptop's 1080p screen at 150 %: as tall as the work area, as wide as asked.
      {"too short", {0, 0, wanted.cx + 400, wanted.cy - 100}, {wanted.cx, wanted.cy - 100}},
      {"too narrow, away from the corner",
       {300, 200, 300 + wanted.cx - 50, 200 + wanted.cy + 50},
       {wanted.cx - 50, wanted.cy}},
      {"smaller than the minimum", {0, 0, least.cx - 100, least.cy - 100}, least},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before calls() below, which copies it.
    work_area = c.work;
    auto made = Win32WebView::create(kSettings, api(), L"C:\\data", calls());
    ASSERT_TRUE(made.ok()) << made.error();
    HWND hwnd = made.value()->window();
    RECT placed{};
    GetWindowRect(hwnd, &placed);
    EXPECT_EQ(placed.right - placed.left, c.size.cx);
    EXPECT_EQ(placed.bottom - placed.top, c.size.cy);
    // The window can lie within the area only if it is no larger; the case smaller than the
    // minimum is left out here.
    if (c.size.cx <= c.work.right - c.work.left && c.size.cy <= c.work.bottom - c.work.top) {
      // All of it on the work area.
      EXPECT_GE(placed.left, c.work.left);
      EXPECT_GE(placed.top, c.work.top);
      EXPECT_LE(placed.right, c.work.right);
      EXPECT_LE(placed.bottom, c.work.bottom);
    }
    if (c.size.cx == wanted.cx && c.size.cy == wanted.cy) {
      RECT client{};
      GetClientRect(hwnd, &client);
      EXPECT_EQ(client.right, MulDiv(1080, dpi, 96));
      EXPECT_EQ(client.bottom, MulDiv(760, dpi, 96));
    }
  }
}

// Goes through the kinds of process failure and checks what each leads to. Only the log and the
// questions asked matter, since the fake's Reload does nothing more.
TEST_F(WebViewWin, ARendererGoneReloadsAHungOneIsAskedAboutABrowserGoneIsMadeAnew) {
  load();
  const auto fail_process = [this](COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    auto args = adopt(new FakeProcessFailedArgs(kind));
    webview->on_ProcessFailed->Invoke(webview.get(), args.get());
  };
  struct Case {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    int answer;
    std::vector<std::string> log;
    std::size_t asked;
  };
  // The last three answer IDYES, so that a question wrongly asked would also cause a reload and
  // show in the log.
  const Case cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, IDNO, {"reload"}, 0},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, IDNO, {}, 1},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, IDYES, {"reload"}, 1},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, IDYES, {}, 0},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, IDYES, {}, 0},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, IDYES, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    r.log.clear();
    r.asked.clear();
    r.answer = c.answer;
    fail_process(c.kind);
    // Nothing inside the runtime's call.
    EXPECT_TRUE(r.log.empty());
    EXPECT_TRUE(r.asked.empty());
    pump();
    EXPECT_EQ(r.log, c.log);
    ASSERT_EQ(r.asked.size(), c.asked);
    if (c.asked) {
      EXPECT_NE(r.asked[0].find(L"not responding"), std::wstring::npos);
    }
  }

  // The browser process gone: a new controller, its settings, handlers and
  // the bridge, then the page again.
  for (int i = 0; i < kMaxRecreations; ++i) {
    r.log.clear();
    fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    ASSERT_TRUE(pump());
    ASSERT_GE(r.log.size(), 3u);
    // The log starts with the controller: the environment is kept and not made again.
    EXPECT_EQ(r.log.front(), "controller for the window");
    EXPECT_EQ(r.log.back(), "script");
    // Navigation follows but no ContentLoading is played, so the page never counts as loaded and
    // the re-creations add up to the limit.
    webview->script_done->Invoke(S_OK, L"1");
    EXPECT_EQ(r.log.back(), "navigate trovella://app/index.html");
  }
  EXPECT_TRUE(failures.empty());
  // Once more without the page having loaded since: said so, and closed.
  fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  ASSERT_TRUE(pump([this] { return quit; }));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::to_string(E_FAIL) + " the WebView2 browser process keeps ending");
}

TEST_F(WebViewWin, AFailedLoadOfThePageIsToldWithItsStatusFromTheLoop) {
  load();
  // Each navigation gets an id of its own, because its completion is judged by the address that id
  // started with.
  const auto navigate = [this](const char* uri, UINT64 id) {
    auto args = adopt(new FakeNavigationArgs(uri, id));
    webview->on_NavigationStarting->Invoke(webview.get(), args.get());
  };
  const auto complete = [this](UINT64 id, BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    auto args = adopt(new FakeCompletedArgs(id, success, status));
    webview->on_NavigationCompleted->Invoke(webview.get(), args.get());
  };
  // Refused elsewhere, replaced by a reload, or loaded: nothing to tell.
  navigate("https://example.com/", 2);
  complete(2, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  navigate("trovella://app/index.html", 3);
  // Our own page, but cancelled: that is what a reload does to the load it replaces, so it must
  // not close the window.
  complete(3, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  navigate("trovella://app/index.html", 4);
  complete(4, TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  pump();
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(view->closed());

  navigate("trovella://app/index.html", 5);
  // Same page and same outcome as before but with another status, and that alone decides that the
  // failure is reported.
  complete(5, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR);
  // Shown from the loop, not inside the runtime's call.
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(pump([this] { return quit; }));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::to_string(E_FAIL) +
                             " the page cannot be loaded: WebErrorStatus 16 (UNEXPECTED_ERROR)");
  EXPECT_TRUE(view->closed());
}

// Drives the button through a scan, a cleanup that leaves one folder and the return of the user,
// and compares the calls to the taskbar with a full list.
TEST_F(WebViewWin, TheTaskbarButtonFollowsAScanAndACleanupWithAFailure) {
  std::vector<Answer> answers;
  view->set_call_handler([&](std::string_view, std::string_view, Answer answer) {
    answers.push_back(std::move(answer));
  });
  load();
  // The shell sends this registered message once the button exists; progress calls are of use only
  // from then on. The window answers with its current state, the first "state 0".
  SendMessageW(view->window(), RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0);
  // One event at a time, each seen by the page before the next.
  const auto event = [this](const char* name, const char* phase, int done, int total) {
    const std::size_t before = r.posted.size();
    ASSERT_TRUE(view->send_event(name, json{{"phase", phase},
                                            {"done", done},
                                            {"total", total},
                                            {"current", "C:\\p"},
                                            {"found", 2},
                                            {"bytes_so_far", 0}}
                                           .dump()));
    // Waiting for the page to get the event before sending the next keeps the states apart. Sent
    // together, only the newest one would be drawn and the expected list would have gaps.
    ASSERT_TRUE(pump([&] { return r.posted.size() > before; }));
    pump();
  };
  const auto call = [this](const char* command, int id) {
    message("trovella://app/index.html",
            {{"secret", secret}, {"kind", "call"}, {"command", command}, {"id", id}});
  };
  call("scan", 1);
  event("scan-progress", "discover", 0, 0);
  // The same event again changes nothing, so "state 1" stands in the list once.
  event("scan-progress", "discover", 0, 0);
  event("scan-progress", "size", 1, 2);
  event("scan-progress", "size", 2, 2);
  ASSERT_EQ(answers.size(), 1u);
  answers[0].resolve(R"({"dirs":[]})");
  call("delete_dirs", 2);
  event("delete-progress", "delete", 1, 2);
  event("delete-progress", "delete", 2, 2);
  ASSERT_EQ(answers.size(), 2u);
  // An answer that succeeds but names a failed folder turns the button red: "value 1/1" fills the
  // bar and "state 4" colours it.
  answers[1].resolve(R"({"freed_bytes":5,"ok":1,"failed":[{"path":"C:\\p","error":"e"}]})");
  const std::vector<std::string> expected{
      "state 0",                                         // the button made: nothing yet
      "state 1",                                         // searching
      "state 2",   "value 1/2", "state 2", "value 2/2",  // measuring
      "state 0",                                         // the scan answered
      "state 2",   "value 1/2", "state 2", "value 2/2",  // removing
      "value 1/1", "state 4",                            // a folder left behind
  };
  EXPECT_EQ(r.taskbar, expected);
  // Seen once the user comes back to the window.
  SendMessageW(view->window(), WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), 0);
  EXPECT_EQ(r.taskbar.back(), "state 0");
  // Coming back makes one call, the one that clears the red.
  EXPECT_EQ(r.taskbar.size(), expected.size() + 1);
}

TEST_F(WebViewWin, AnInstallerOrShutdownClosingTheProgramClosesTheWindow) {
  load();
  // A session that goes on after all: nothing happens.
  SendMessageW(view->window(), WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP);
  EXPECT_FALSE(view->closed());
  // The first parameter tells whether the session really ends. The window closes during the call,
  // as the program may be ended soon after it returns.
  SendMessageW(view->window(), WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  EXPECT_TRUE(view->closed());
  EXPECT_EQ(r.log.back(), "close");
  EXPECT_TRUE(pump([this] { return quit; }));
}

// Without random bytes there would be nothing to tell our page's messages from others, so creation
// fails and no window is made. The text returned by the faked call becomes the end of the error.
TEST_F(WebViewWin, NoSecretNoWindow) {
  SystemCalls system = calls();
  system.random = [](unsigned char*, std::size_t) -> std::optional<std::string> {
    return "BCryptGenRandom failed (NTSTATUS 0xC0000001)";
  };
  auto made = Win32WebView::create(kSettings, api(), L"C:\\data", system);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(),
            "the bridge's secret cannot be made: BCryptGenRandom failed (NTSTATUS 0xC0000001)");
}

// Checks the version question alone, with no window and no COM set up. The cases sit on both sides
// of the limit: 110 is accepted, 109 refused.
TEST(RuntimeGate, MissingOrOlderThan110IsNoRuntime) {
  struct Case {
    HRESULT result;
    const wchar_t* version;
    const char* outcome;
  };
  const Case cases[] = {
      {S_OK, L"131.0.2903.40", "131.0.2903.40"},
      {S_OK, L"110.0.1587.40", "110.0.1587.40"},
      {S_OK, L"109.0.1518.78", "the WebView2 runtime 109.0.1518.78 is older than 110"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr,
       "no WebView2 runtime is installed for this user or this machine (HRESULT 0x80070002)"},
      {S_OK, nullptr,
       "no WebView2 runtime is installed for this user or this machine (HRESULT 0x80004005)"},
  };
  for (const Case& c : cases) {
    const WebView2Api api{.browser_version =
                              [&c](LPWSTR* out) {
                                *out = nullptr;
                                // Without a version the pointer stays null. The last case pairs
                                // that with S_OK, which must still count as no runtime and is
                                // given the code 0x80004005.
                                if (c.version != nullptr) co_string(c.version, out);
                                return c.result;
                              },
                          .create_environment = nullptr};
    const auto got = usable_runtime(api);
    // Value and error share one column in the table, as their texts cannot be confused: one is a
    // bare version number, the other a sentence.
    EXPECT_EQ(got.ok() ? got.value() : got.error(), c.outcome);
  }
}

}  // namespace
}  // namespace trovella::shell::win
