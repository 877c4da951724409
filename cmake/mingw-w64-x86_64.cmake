# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix thread
# model (std::thread and std::mutex need it; the win32 model lacks them).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# TROVELLA_WIN_PREFIX (cache variable or environment) lists the folders that
# hold the libraries for Windows (oneTBB, GoogleTest, header-only ones);
# scripts/build-windows.sh fills it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)
set(CMAKE_AR ${mingw_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TROVELLA_WIN_PREFIX AND DEFINED ENV{TROVELLA_WIN_PREFIX})
  set(TROVELLA_WIN_PREFIX $ENV{TROVELLA_WIN_PREFIX})
endif()
set(TROVELLA_WIN_PREFIX "${TROVELLA_WIN_PREFIX}" CACHE STRING "Folders of libraries for Windows")
# try_compile projects see the toolchain again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TROVELLA_WIN_PREFIX)

# Headers and libraries come only from the cross environment and our prefix,
# never from the build machine's /usr; programs (generators, tools) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple} ${TROVELLA_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that runs on a bare Windows: no libstdc++, libgcc or winpthread
# DLL beside it. A test whose DLL is missing also fails under wine with no
# output at all.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
