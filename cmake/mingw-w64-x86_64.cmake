# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model).
# Libraries come only from the dependency folder that scripts/setup.sh fills;
# the host's /usr/include and /usr/lib are never searched.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zq_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zq_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zq_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_zq_triplet}-windres)

# Same default as scripts/setup.sh. The environment is read again in every
# try_compile, so the value is also passed on explicitly.
if(NOT DEFINED ZQ_DEPS)
  if(DEFINED ENV{ZQ_DEPS} AND NOT "$ENV{ZQ_DEPS}" STREQUAL "")
    set(_zq_deps "$ENV{ZQ_DEPS}")
  else()
    set(_zq_deps "/var/cache/zq-support")
  endif()
  set(ZQ_DEPS "${_zq_deps}" CACHE PATH "folder of the cross-built dependencies (scripts/setup.sh)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZQ_DEPS)

# The compiler's own sysroot only holds the Windows import libraries and headers.
set(CMAKE_FIND_ROOT_PATH "${ZQ_DEPS}/mingw64" "/usr/${_zq_triplet}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reports only the cross-built packages, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${ZQ_DEPS}/mingw64/lib/pkgconfig:${ZQ_DEPS}/mingw64/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test executables (ctest, gtest_discover_tests) run under Wine.
get_filename_component(_zq_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_zq_wine_run}")
