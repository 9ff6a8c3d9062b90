# Every library comes from Debian's packages; the Windows build uses the same
# libraries cross-built by scripts/setup.sh into its own prefix.

add_library(zq::re2 INTERFACE IMPORTED)
add_library(zq::sodium INTERFACE IMPORTED)
add_library(zq::json INTERFACE IMPORTED)
add_library(zq::platform_libs INTERFACE IMPORTED)
add_library(zq::window_libs INTERFACE IMPORTED)

if(WIN32)
  if(NOT ZQ_DEPS)
    set(ZQ_DEPS "$ENV{ZQ_DEPS}")
  endif()
  if(NOT ZQ_DEPS)
    set(ZQ_DEPS /var/cache/zq-support)
  endif()
  set(ZQ_MINGW_PREFIX "${ZQ_DEPS}/mingw64")
  find_path(ZQ_RE2_INCLUDE re2/re2.h PATHS ${ZQ_MINGW_PREFIX}/include REQUIRED NO_DEFAULT_PATH)
  find_library(ZQ_RE2_LIB NAMES libre2.a PATHS ${ZQ_MINGW_PREFIX}/lib REQUIRED NO_DEFAULT_PATH)
  find_library(ZQ_SODIUM_LIB NAMES libsodium.a PATHS ${ZQ_MINGW_PREFIX}/lib REQUIRED NO_DEFAULT_PATH)
  target_include_directories(zq::re2 INTERFACE ${ZQ_RE2_INCLUDE})
  target_link_libraries(zq::re2 INTERFACE ${ZQ_RE2_LIB})
  target_include_directories(zq::sodium INTERFACE ${ZQ_MINGW_PREFIX}/include)
  target_compile_definitions(zq::sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(zq::sodium INTERFACE ${ZQ_SODIUM_LIB} advapi32)
  target_include_directories(zq::json INTERFACE ${ZQ_MINGW_PREFIX}/include)
  target_compile_definitions(zq::platform_libs INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                                                         NOMINMAX _WIN32_WINNT=0x0A00)
  # WinHTTP, WinTrust and Crypt32 are delay-loaded (cmake/delay_imports.cmake).
  # ws2_32 is a known DLL: imported like the others.
  target_link_libraries(zq::platform_libs INTERFACE ole32 oleaut32 shell32 shlwapi user32
                                                    advapi32 ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZQ_RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(ZQ_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(ZQ_CURL REQUIRED IMPORTED_TARGET libcurl)
  # libcurl's own TLS library: only it can tell a real close of a connection.
  pkg_check_modules(ZQ_SSL REQUIRED IMPORTED_TARGET libssl libcrypto)
  pkg_check_modules(ZQ_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  find_package(nlohmann_json REQUIRED)
  find_package(Threads REQUIRED)
  target_link_libraries(zq::re2 INTERFACE PkgConfig::ZQ_RE2)
  target_link_libraries(zq::sodium INTERFACE PkgConfig::ZQ_SODIUM)
  target_link_libraries(zq::json INTERFACE nlohmann_json::nlohmann_json)
  # GTK and WebKitGTK only in the window module, loaded at run time.
  target_link_libraries(zq::platform_libs INTERFACE PkgConfig::ZQ_CURL PkgConfig::ZQ_SSL Threads::Threads
                                                    ${CMAKE_DL_LIBS})
  target_link_libraries(zq::window_libs INTERFACE PkgConfig::ZQ_GTK)
endif()
