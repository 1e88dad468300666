# Cross-compiling the Windows program on Linux with MinGW-w64 (x86_64, POSIX threads flavour:
# std::thread, std::mutex and std::future need it). The third-party libraries come from the prefix
# scripts/windows/deps builds (ORVALIN_WIN_DEPS, also read from the environment), the Boost headers
# from the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVALIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVALIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVALIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVALIN_MINGW_TRIPLE}-windres)

if(NOT ORVALIN_WIN_DEPS AND DEFINED ENV{ORVALIN_WIN_DEPS})
  set(ORVALIN_WIN_DEPS $ENV{ORVALIN_WIN_DEPS})
endif()
if(NOT ORVALIN_WIN_DEPS)
  message(FATAL_ERROR "ORVALIN_WIN_DEPS must name the prefix that scripts/windows/deps built")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVALIN_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVALIN_MINGW_TRIPLE} ${ORVALIN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the Windows prefix only, never with the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${ORVALIN_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR ${ORVALIN_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_ROOT ${ORVALIN_WIN_DEPS})
