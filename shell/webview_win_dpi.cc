// DPI on Windows: the process's awareness, and the window's sizes in
// physical pixels from the logical ones it is given. Windows only.
#include <algorithm>

#include "shell/webview_win.h"
#include "shell/webview_win_internal.h"

namespace trovella::shell::win {

// Sharp on every monitor: the web view follows the window's DPI. The call
// that says so came with Windows 10 1703; it is looked up at run time so that
// 1607 still starts the program, aware of the system's DPI there.
void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto set_context = user32 == nullptr
                               ? nullptr
                               : reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                                     GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set_context != nullptr && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  SetProcessDPIAware();
}

SIZE window_size(int width, int height, UINT dpi) {
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), 96),
            MulDiv(height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

void Win32WebView::fit_to_work_area() {
  // Sized above for the system's DPI; the monitor the system chose may have
  // another.
  const UINT dpi = GetDpiForWindow(hwnd_);
  const SIZE wanted = window_size(settings_.width, settings_.height, dpi);
  const SIZE least = window_size(settings_.min_width, settings_.min_height, dpi);
  const RECT work = system_.work_area(hwnd_);
  const SIZE size{std::max(std::min(wanted.cx, work.right - work.left), least.cx),
                  std::max(std::min(wanted.cy, work.bottom - work.top), least.cy)};
  // Where the system put it, moved only as far as keeps it on the work area.
  RECT placed{};
  GetWindowRect(hwnd_, &placed);
  const LONG x = std::max(std::min(placed.left, work.right - size.cx), work.left);
  const LONG y = std::max(std::min(placed.top, work.bottom - size.cy), work.top);
  if (x != placed.left || y != placed.top || size.cx != placed.right - placed.left ||
      size.cy != placed.bottom - placed.top) {
    SetWindowPos(hwnd_, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

}  // namespace trovella::shell::win
