// What the shell gives the dispatcher of the desktop it runs on: the user's
// home folder and the file manager's "show this item". desktop_gtk.cc does it
// with GIO (D-Bus and the default handlers), desktop_win.cc with the Windows
// shell.
#pragma once

#include "shell/dispatcher.h"

namespace trovella::shell {

// The home folder as the platform reports it, and a launcher that never
// blocks the UI thread: on Linux its calls are asynchronous on the UI
// thread's loop, on Windows it works on a thread of its own.
[[nodiscard]] Desktop platform_desktop();

}  // namespace trovella::shell
