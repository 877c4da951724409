# The Windows build, cross-compiled by scripts/build-windows.sh: the engine,
# trovella-cli.exe, and trovella.exe (the shell with its WebView2 backend,
# given WEBVIEW2_SDK_DIR). Its tests run under wine (tests/windows). The top-level CMakeLists.txt includes this in place of the
# Linux build.
enable_language(RC)  # the programs' icons, version blocks and manifests
# Wide Win32 functions only (paths are UTF-16); no min/max macros.
add_compile_definitions(UNICODE _UNICODE NOMINMAX)
# pkg-config sees only the Windows prefix's .pc files, never the build
# machine's.
set(win_pkgconfig "")
foreach(dir ${TROVELLA_WIN_PREFIX})
  list(APPEND win_pkgconfig ${dir}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" win_pkgconfig "${win_pkgconfig}")
set(ENV{PKG_CONFIG_LIBDIR} "${win_pkgconfig}")
set(ENV{PKG_CONFIG_PATH} "")

if(EXISTS ${PROJECT_SOURCE_DIR}/engine/platform/fs_windows.cc)
  add_subdirectory(engine)
  add_subdirectory(cli)
endif()
add_subdirectory(shell)

if(TROVELLA_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  # First: it defines the wine fixture and trovella_windows_test().
  add_subdirectory(tests/windows)
  add_subdirectory(tests/shell)
  if(TARGET trovella_engine)
    add_subdirectory(tests/engine)
  endif()
endif()
