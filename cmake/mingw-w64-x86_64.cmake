# Cross-build for 64-bit Windows with MinGW-w64. The posix thread model compilers are the ones
# whose libstdc++ has std::thread, std::jthread and std::mutex. Tests run under Wine.
#
# Libraries built for Windows (OpenSSL, GoogleTest) and the header-only ones (nlohmann json,
# the cpp-httplib single header) are staged by scripts/setup-windows.sh in a cache outside
# the repository; KORVANE_WIN_CACHE (environment or -D) moves it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_korvane_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_korvane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_korvane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_korvane_triple}-windres)

if(NOT KORVANE_WIN_CACHE)
  if(DEFINED ENV{KORVANE_WIN_CACHE})
    set(KORVANE_WIN_CACHE "$ENV{KORVANE_WIN_CACHE}")
  else()
    set(KORVANE_WIN_CACHE /var/cache/korvane-win)
  endif()
endif()

# The setup script keeps one link per library pointing at the version last built.
set(CMAKE_FIND_ROOT_PATH
  /usr/${_korvane_triple}
  ${KORVANE_WIN_CACHE}/openssl
  ${KORVANE_WIN_CACHE}/googletest
  ${KORVANE_WIN_CACHE}/nlohmann-json
  ${KORVANE_WIN_CACHE}/cpp-httplib)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL is built without shared libraries; this also brings in ws2_32 and crypt32.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No DLLs of the compiler's runtime to carry around: libgcc, libstdc++ and winpthread go
# into every program.
# GCC 12's <typeinfo> defines std::type_info::operator== inline in C++23 while the static
# libstdc++ of MinGW also exports it (a libstdc++ bug fixed in later releases); both are the
# same code, so the linker may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# ctest runs the test programs under Wine; the script sets WINEPREFIX and WINEDEBUG.
find_program(KORVANE_WINE NAMES wine wine64)
if(KORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_WINE})
endif()
