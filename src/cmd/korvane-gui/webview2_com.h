// Our declarations of the few WebView2 COM interfaces the window host calls, in the method
// order of Microsoft's published interface reference. Only the methods we call carry their real
// signatures; the others keep their slot in the table as placeholders that are never called.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <unknwn.h>

namespace korvane::gui::wv2 {

// A vtable slot we never call.
#define KORVANE_WV2_UNUSED(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

// Calls go by position in the table, not by name, so a line moved or removed here would make a
// later call reach another method. IUnknown takes slots 0 to 2, which puts put_AreDevToolsEnabled
// at slot 12 and put_AreDefaultContextMenusEnabled at 14.
struct ICoreWebView2Settings : IUnknown {
  KORVANE_WV2_UNUSED(get_IsScriptEnabled);
  KORVANE_WV2_UNUSED(put_IsScriptEnabled);
  KORVANE_WV2_UNUSED(get_IsWebMessageEnabled);
  KORVANE_WV2_UNUSED(put_IsWebMessageEnabled);
  KORVANE_WV2_UNUSED(get_AreDefaultScriptDialogsEnabled);
  KORVANE_WV2_UNUSED(put_AreDefaultScriptDialogsEnabled);
  KORVANE_WV2_UNUSED(get_IsStatusBarEnabled);
  KORVANE_WV2_UNUSED(put_IsStatusBarEnabled);
  KORVANE_WV2_UNUSED(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  KORVANE_WV2_UNUSED(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
};

// The declaration can stop after the last method used, since the runtime builds the table and
// later slots do not shift earlier ones.
struct ICoreWebView2 : IUnknown {
  // Hands out a reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  KORVANE_WV2_UNUSED(get_Source);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON
enum MoveFocusReason : int { kMoveFocusProgrammatic = 0 };

// The longest run of placeholders: MoveFocus sits at slot 12, Close at 24 and get_CoreWebView2 at
// 25, and each depends on every line above it.
struct ICoreWebView2Controller : IUnknown {
  KORVANE_WV2_UNUSED(get_IsVisible);
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  KORVANE_WV2_UNUSED(get_Bounds);
  // The rectangle is passed by value and is relative to the parent window's client area.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  KORVANE_WV2_UNUSED(get_ZoomFactor);
  KORVANE_WV2_UNUSED(put_ZoomFactor);
  KORVANE_WV2_UNUSED(add_ZoomFactorChanged);
  KORVANE_WV2_UNUSED(remove_ZoomFactorChanged);
  KORVANE_WV2_UNUSED(SetBoundsAndZoomFactor);
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  KORVANE_WV2_UNUSED(add_MoveFocusRequested);
  KORVANE_WV2_UNUSED(remove_MoveFocusRequested);
  KORVANE_WV2_UNUSED(add_GotFocus);
  KORVANE_WV2_UNUSED(remove_GotFocus);
  KORVANE_WV2_UNUSED(add_LostFocus);
  KORVANE_WV2_UNUSED(remove_LostFocus);
  KORVANE_WV2_UNUSED(add_AcceleratorKeyPressed);
  KORVANE_WV2_UNUSED(remove_AcceleratorKeyPressed);
  KORVANE_WV2_UNUSED(get_ParentWindow);
  KORVANE_WV2_UNUSED(put_ParentWindow);
  KORVANE_WV2_UNUSED(NotifyParentWindowPositionChanged);
  // Shuts the browser down; it is called before the last reference is released.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The returned web view carries its own reference, separate from the controller's.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webView) = 0;
};

// Implemented on our side and called by the runtime. The controller is only lent for the call, so
// keeping it needs an AddRef.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

// A success code here means only that creation has started; the controller or the failure arrives
// later through the handler.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// The first of two asynchronous steps: the environment given here is what creates the controller.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

#undef KORVANE_WV2_UNUSED

// The interface ids of the two completion handlers we implement.
inline constexpr GUID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// The handler's QueryInterface compares against this id, so a wrong digit would make it refuse its
// own interface.
inline constexpr GUID kIidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// Exported by WebView2Loader.dll.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    LPCWSTR browserFolder, LPCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace korvane::gui::wv2
