// Small COM helpers for the WebView2 backend and its tests: mingw-w64 has no
// WRL, so the options object, the scheme registration and the event
// handlers are classes of our own. Windows only.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace trovella::shell::win {

// Holds one reference.
template <class T>
class ComPtr final {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr out;
    out.p_ = p;
    return out;
  }
  // Adds a reference of its own.
  static ComPtr share(T* p) {
    if (p != nullptr) p->AddRef();
    return adopt(p);
  }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: drops what is held first.
  T** put() {
    reset();
    return &p_;
  }
  // The same object as another interface, or empty.
  template <class U>
  ComPtr<U> query(const IID& iid) const {
    ComPtr<U> out;
    if (p_ != nullptr && FAILED(p_->QueryInterface(iid, reinterpret_cast<void**>(out.put())))) {
      out.reset();
    }
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Reference counting and QueryInterface for a class that implements
// `Interface`; `iids` are the IIDs it answers to besides IUnknown (its own and
// those of the interfaces it extends). Starts with one reference, which
// ComPtr::adopt takes.
template <class Interface>
class ComObject : public Interface {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || answers_to(iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  virtual bool answers_to(REFIID iid) const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

// An event or completion handler (an interface with one Invoke) that calls a
// function.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  bool answers_to(REFIID iid) const override { return IsEqualIID(iid, iid_); }
  const IID iid_;
  const std::function<HRESULT(Args...)> fn_;
};

template <class Method>
struct InvokeOf;
template <class C, class... A>
struct InvokeOf<HRESULT (C::*)(A...)> {
  template <class Interface>
  using HandlerFor = Handler<Interface, A...>;
};

// make_handler<ICoreWebView2...Handler>(IID_ICoreWebView2...Handler, fn):
// the arguments of fn are those of the interface's Invoke.
template <class Interface, class Fn>
ComPtr<Interface> make_handler(const IID& iid, Fn fn) {
  using H = typename InvokeOf<decltype(&Interface::Invoke)>::template HandlerFor<Interface>;
  return ComPtr<Interface>::adopt(new H(iid, std::move(fn)));
}

// A string the callee allocated with CoTaskMemAlloc.
class CoString final {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(p_); }
  LPWSTR* put() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  const wchar_t* get() const { return p_; }
  std::wstring_view view() const { return p_ != nullptr ? std::wstring_view(p_) : L""; }

 private:
  LPWSTR p_ = nullptr;
};

// A copy for an out parameter that the caller frees with CoTaskMemFree.
inline HRESULT co_string(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  text.copy(*out, text.size());
  (*out)[text.size()] = L'\0';
  return S_OK;
}

}  // namespace trovella::shell::win
