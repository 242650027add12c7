// The WebView2 host: the "webview" window with the Edge browser filling it. The runtime is
// reached through WebView2Loader.dll, a known one beside the program or the carried one
// (webview2_loader.h).
#include <atomic>
#include <string>

#include "base/log.h"
#include "cmd/korvane-gui/host.h"
#include "cmd/korvane-gui/webview2_com.h"
#include "cmd/korvane-gui/webview2_loader.h"
#include "platform/windows/win_util.h"

namespace korvane::gui {
namespace {

using platform::windows_detail::widen;

// The loader's entry point, looked up once; null when no loader could be loaded (logged).
wv2::CreateEnvironmentWithOptions loadRuntimeLoader() {
  // The static runs the lookup once, and a null result is kept too: a failed load is not tried
  // again in this process.
  static const wv2::CreateEnvironmentWithOptions create = []() -> wv2::CreateEnvironmentWithOptions {
    auto loader = loadWebView2Loader(defaultLoaderSource());
    if (!loader) {
      logLine("webview2: " + loader.error().message());
      return nullptr;
    }
    if (!loader->passedOver.empty()) logLine("webview2: not using " + loader->passedOver);
    if (loader->carried) logLine("webview2: using the carried loader at " + loader->path);
    auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptions>(reinterpret_cast<void*>(
        ::GetProcAddress(static_cast<HMODULE>(loader->module), "CreateCoreWebView2EnvironmentWithOptions")));
    // A missing export leaves create null, which callers treat like a missing loader.
    if (!create) logLine("webview2: " + loader->path + " has no CreateCoreWebView2EnvironmentWithOptions");
    return create;
  }();
  return create;
}

// A completion handler that hands its result to a function; reference counted as COM wants.
template <typename Interface, typename Arg, const GUID& kIid>
class Completion final : public Interface {
 public:
  using Fn = void (*)(void* context, HRESULT result, Arg* value);
  // The count starts at one, held by whoever called new. The context is not owned and must outlive
  // the handler's use.
  Completion(Fn fn, void* context) : fn_(fn), context_(context) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (::IsEqualGUID(iid, IID_IUnknown) || ::IsEqualGUID(iid, kIid)) {
      *out = static_cast<Interface*>(this);
      // COM requires that each pointer handed out carries its own reference.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists after the delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Failures are passed on to the function, so the runtime itself is told S_OK either way.
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* value) override {
    fn_(context_, result, value);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  Fn fn_;
  void* context_;
};

using EnvironmentCompleted = Completion<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                        wv2::ICoreWebView2Environment, wv2::kIidEnvironmentCompleted>;
using ControllerCompleted = Completion<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                       wv2::ICoreWebView2Controller, wv2::kIidControllerCompleted>;

// Owns the window and one reference each to the controller and the web view. Creation is
// asynchronous in the runtime, but create hides that by running a message loop until done_ is set.
// The callbacks run on the same thread inside that loop, so plain members are enough.
class WebView2Host final : public Host {
 public:
  // Null when the runtime cannot be started.
  static std::unique_ptr<WebView2Host> create(const HostOptions& options) {
    wv2::CreateEnvironmentWithOptions createEnvironment = loadRuntimeLoader();
    if (!createEnvironment) return nullptr;
    // The browser's callbacks arrive as window messages on this thread.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means COM is already running on this thread in another mode, and the
    // start goes on with it.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return nullptr;

    // From here on each early return destroys the object, which releases whatever was already
    // created.
    std::unique_ptr<WebView2Host> self(new WebView2Host());
    WebView2Host* raw = self.get();
    // The callbacks keep a raw pointer, which stays valid when the unique_ptr is moved to the
    // caller. They can fire before the browser exists, so both paths check controller_.
    self->window_ = HostWindow::create(options, {[raw] { raw->resize(); }, [raw, keep = options.keepFocus] {
                                                   if (keep && raw->controller_) {
                                                     raw->controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
                                                   }
                                                 }});
    if (!self->window_) return nullptr;

    const std::wstring dataDir = widen(options.dataDir);
    auto* handler = new EnvironmentCompleted(&WebView2Host::environmentReady, raw);
    // A null folder leaves the choice of data directory to the runtime.
    const HRESULT started = createEnvironment(nullptr, dataDir.empty() ? nullptr : dataDir.c_str(), nullptr, handler);
    // Gives up our reference; the runtime keeps its own while the call is pending.
    handler->Release();
    if (FAILED(started)) {
      logLine("webview2: cannot start the runtime: hresult " + std::to_string(static_cast<unsigned long>(started)));
      return nullptr;
    }
    // Wait, dispatching messages, until the browser is there or has failed.
    MSG msg;
    // The flag is tested before blocking, so a result that is already there is not waited for.
    // WM_QUIT (0) or an error (-1) also ends the loop.
    while (!raw->done_ && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // Covers a reported failure, a controller without a web view, and a loop ended by WM_QUIT.
    if (!raw->controller_ || !raw->webView_) {
      logLine("webview2: the browser could not be created: hresult " +
              std::to_string(static_cast<unsigned long>(raw->failure_)));
      return nullptr;
    }
    wv2::ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(raw->webView_->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(options.debug ? TRUE : FALSE);
      settings->put_AreDefaultContextMenusEnabled(options.debug ? TRUE : FALSE);
      settings->Release();
    }
    raw->controller_->put_IsVisible(TRUE);
    // Size changes before the controller existed were ignored, so the browser gets its first
    // bounds here.
    raw->resize();
    if (options.keepFocus) raw->controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
    return self;
  }

  ~WebView2Host() override { destroy(); }

  void setMinSize(int width, int height) override { window_->setMinSize(width, height); }
  HWND window() override { return window_->handle(); }
  void navigate(const std::string& url) override {
    if (webView_) webView_->Navigate(widen(url).c_str());
  }
  void run() override { window_->run(); }
  // Can run twice, as when the destructor follows an explicit call, because each pointer is
  // cleared after its release. The browser is closed before its parent window is destroyed.
  void destroy() override {
    if (webView_) {
      webView_->Release();
      webView_ = nullptr;
    }
    if (controller_) {
      controller_->Close();
      controller_->Release();
      controller_ = nullptr;
    }
    if (window_) window_->destroy();
  }

 private:
  WebView2Host() = default;

  static void environmentReady(void* context, HRESULT result, wv2::ICoreWebView2Environment* environment) {
    auto* self = static_cast<WebView2Host*>(context);
    // The window may have been closed while the runtime was starting.
    if (FAILED(result) || !environment || !self->window_ || !self->window_->handle()) {
      self->fail(result);
      return;
    }
    auto* handler = new ControllerCompleted(&WebView2Host::controllerReady, self);
    const HRESULT started = environment->CreateCoreWebView2Controller(self->window_->handle(), handler);
    handler->Release();
    // When the request is refused, fail sets done_; otherwise the loop in create would keep
    // waiting.
    if (FAILED(started)) self->fail(started);
  }

  static void controllerReady(void* context, HRESULT result, wv2::ICoreWebView2Controller* controller) {
    auto* self = static_cast<WebView2Host*>(context);
    if (FAILED(result) || !controller) {
      self->fail(result);
      return;
    }
    // The runtime only lends the controller for this call; the matching Release is in destroy.
    controller->AddRef();
    self->controller_ = controller;
    // On failure done_ is still set, and create then sees the null web view and gives up.
    if (FAILED(controller->get_CoreWebView2(&self->webView_))) self->webView_ = nullptr;
    self->done_ = true;
    ::PostMessageW(self->window_->handle(), WM_NULL, 0, 0);  // wakes the waiting loop
  }

  void fail(HRESULT result) {
    failure_ = result;
    done_ = true;
    // The empty message makes GetMessageW return, so the loop tests done_ again.
    if (window_ && window_->handle()) ::PostMessageW(window_->handle(), WM_NULL, 0, 0);
  }

  void resize() {
    // Messages can arrive before the controller exists or after destroy has cleared it.
    if (!controller_ || !window_ || !window_->handle()) return;
    RECT bounds{};
    ::GetClientRect(window_->handle(), &bounds);
    controller_->put_Bounds(bounds);
  }

  std::unique_ptr<HostWindow> window_;
  wv2::ICoreWebView2Controller* controller_ = nullptr;
  wv2::ICoreWebView2* webView_ = nullptr;
  bool done_ = false;
  HRESULT failure_ = S_OK;
};

}  // namespace

std::unique_ptr<Host> createWebView2Host(const HostOptions& options) { return WebView2Host::create(options); }

}  // namespace korvane::gui
