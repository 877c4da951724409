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

# Gives `target` the program's icon, a version block and a manifest through
# windres: `rc_in` and `manifest_in` (relative to the calling directory) are
# configured into the build directory as NAME.rc and NAME.manifest.
find_program(IMAGEMAGICK_CONVERT convert REQUIRED)
function(trovella_windows_resources target name rc_in manifest_in)
  set(icon_pngs "")
  # The order and sizes of the program's own icon group.
  foreach(size 32 16 24 48 64 256)
    list(APPEND icon_pngs ${PROJECT_SOURCE_DIR}/data/icons/com.trovella.app-${size}.png)
  endforeach()
  set(ico ${CMAKE_CURRENT_BINARY_DIR}/trovella.ico)
  add_custom_command(OUTPUT ${ico}
    COMMAND ${IMAGEMAGICK_CONVERT} ${icon_pngs} ${ico}
    DEPENDS ${icon_pngs}
    COMMENT "Making the Windows icon"
    VERBATIM)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest)
  configure_file(${manifest_in} ${manifest} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
  configure_file(${rc_in} ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${ico};${manifest}")
endfunction()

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
