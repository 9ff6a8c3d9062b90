// The completion and event callbacks WebView2 asks for: small COM objects
// that count their references and forward Invoke to a function.
#pragma once

#include <functional>
#include <utility>

#include "com_ptr_windows.h"
#include "webview2_sdk_windows.h"

namespace zq {

// One template serves each handler type: Interface is the COM interface to implement, interfaceID
// its IID, and Args the parameters of its Invoke, which must match exactly for the override to
// compile. Instances live only on the heap and delete themselves on the last Release.
template <class Interface, const IID& interfaceID, class... Args>
class Callback final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // The object is born with a count of 1, and that reference goes to the returned pointer, so
  // there is no AddRef here.
  static ComPtr<Interface> make(Function fn) {
    return ComPtr<Interface>::adopt(new Callback(std::move(fn)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // COM requires IUnknown to be answered too; any other interface gets null and E_NOINTERFACE.
    if (IsEqualIID(iid, interfaceID) || IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<Interface*>(this);
      // The caller receives a counted reference of its own and must release it.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because references_ is gone after delete this.
    ULONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }
  // An empty function counts as success. Interface pointers among args are borrowed for the call:
  // a function that keeps one must AddRef it.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  explicit Callback(Function fn) : fn_(std::move(fn)) {}
  // Private, so outside code can't delete the object while references remain; final lets Release
  // destroy it correctly without a virtual destructor.
  ~Callback() = default;

  LONG references_ = 1;
  // Whatever the function captured lives until the last Release, which may come after the code
  // that made the callback has finished.
  Function fn_;
};

using EnvironmentCompleted =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
             ICoreWebView2Environment*>;
using ControllerCompleted = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     HRESULT, ICoreWebView2Controller*>;
using AddScriptCompleted =
    Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
             IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
             LPCWSTR>;
using ExecuteScriptCompleted =
    Callback<ICoreWebView2ExecuteScriptCompletedHandler,
             IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using WebMessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                    IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                    ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler,
                                    IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted = Callback<ICoreWebView2NavigationCompletedEventHandler,
                                     IID_ICoreWebView2NavigationCompletedEventHandler,
                                     ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                    IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;

}  // namespace zq
