// Reading a built program's Windows resources, for the tests of
// trovella.exe and trovella-cli.exe.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace trovella::testing {

// The version block of `program`; empty when it has none.
inline std::vector<char> version_block(const wchar_t* program) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
  std::vector<char> block(size);
  if (size == 0 || !GetFileVersionInfoW(program, 0, size, block.data())) return {};
  return block;
}

// One string of the block's language-neutral Unicode table; "?" when missing.
inline std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
  const std::wstring key = std::wstring(L"\\StringFileInfo\\000004B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return L"?";
  return static_cast<const wchar_t*>(value);
}

// The program's icon group (32512) and manifest (1), read from the file.
struct IconAndManifest {
  int icons = -1;  // images in the icon group; -1 without one
  std::string manifest;
};
inline IconAndManifest icon_and_manifest(const wchar_t* program) {
  IconAndManifest out;
  HMODULE module = LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return out;
  if (HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(32512), RT_GROUP_ICON)) {
    const auto* header = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
    out.icons = header[2];  // idCount after idReserved, idType
  }
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
    out.manifest.assign(static_cast<const char*>(LockResource(LoadResource(module, found))),
                        SizeofResource(module, found));
  }
  FreeLibrary(module);
  return out;
}

}  // namespace trovella::testing
