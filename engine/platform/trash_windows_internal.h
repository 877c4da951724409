// What the Windows move to the Recycle Bin asks of the shell, as a seam the
// Windows tests replace with a fake of their own (wine's shell recycles
// nothing); not part of the engine's seam itself.
#pragma once

#include <shobjidl.h>
#include <windows.h>

namespace trovella::platform {

// Makes the shell's file operation object, on the calling thread (a
// single-threaded apartment of its own): CoCreateInstance(CLSID_FileOperation)
// unless a test installed another maker.
using FileOperationMaker = HRESULT (*)(IFileOperation** out);

// Installs `maker` for the whole process (nullptr: the shell's); returns the
// one installed before. Only tests call it.
FileOperationMaker set_file_operation_maker(FileOperationMaker maker);

// The operation flags every move to the Recycle Bin sets: recycle, and never
// a dialog (confirmation, error or progress) on a window nobody watches.
inline constexpr DWORD kRecycleFlags =
    FOF_ALLOWUNDO | FOFX_RECYCLEONDELETE | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;

}  // namespace trovella::platform
