# The WebView2 SDK for the Windows build: its public headers and its static
# loader, both from the NuGet package that scripts/setup.sh puts into
# $ZQ_DEPS/webview2/current. Linking the loader in keeps the program one file
# (no WebView2Loader.dll beside it).

set(ZQ_WEBVIEW2_SDK "${ZQ_DEPS}/webview2/current/build/native" CACHE PATH
    "the WebView2 SDK's build/native folder (NuGet package Microsoft.Web.WebView2)")
if(NOT EXISTS "${ZQ_WEBVIEW2_SDK}/include/WebView2.h")
  message(FATAL_ERROR "WebView2 SDK not found in ${ZQ_WEBVIEW2_SDK}: run scripts/setup.sh")
endif()
set(ZQ_WEBVIEW2_LOADER_LIB "${ZQ_WEBVIEW2_SDK}/x64/WebView2LoaderStatic.lib")
if(NOT EXISTS "${ZQ_WEBVIEW2_LOADER_LIB}")
  message(FATAL_ERROR "WebView2 static loader not found: ${ZQ_WEBVIEW2_LOADER_LIB}")
endif()

# The loader library is built for Microsoft's linker. Its members define every
# interface ID of WebView2.h as Microsoft-style COMDATs, which GNU ld cannot
# match with GCC's copies of the same IDs, so it is made into one object first:
# linked together with only what the loader's public functions reach (what
# Microsoft's linker keeps too), its IDs made local, its debug records, linker
# directives and address-significance tables dropped.
set(ZQ_WEBVIEW2_LOADER_OBJECT "${CMAKE_BINARY_DIR}/webview2/webview2_loader.obj")
set(_zq_loader_roots)
foreach(_zq_name CreateCoreWebView2EnvironmentWithOptions CreateCoreWebView2Environment
                 GetAvailableCoreWebView2BrowserVersionString
                 GetAvailableCoreWebView2BrowserVersionStringWithOptions CompareBrowserVersions)
  list(APPEND _zq_loader_roots -u ${_zq_name})
endforeach()
add_custom_command(
  OUTPUT "${ZQ_WEBVIEW2_LOADER_OBJECT}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/webview2"
  COMMAND "${CMAKE_LINKER}" -r --gc-sections ${_zq_loader_roots} --whole-archive
          "${ZQ_WEBVIEW2_LOADER_LIB}" -o "${ZQ_WEBVIEW2_LOADER_OBJECT}.linked"
  COMMAND "${CMAKE_OBJCOPY}" --wildcard --localize-symbol=IID_* --strip-unneeded
          --remove-section=.drectve --remove-section=.debug$S --remove-section=.debug$T
          --remove-section=.llvm_addrsig "${ZQ_WEBVIEW2_LOADER_OBJECT}.linked"
          "${ZQ_WEBVIEW2_LOADER_OBJECT}"
  COMMAND "${CMAKE_COMMAND}" -E remove "${ZQ_WEBVIEW2_LOADER_OBJECT}.linked"
  DEPENDS "${ZQ_WEBVIEW2_LOADER_LIB}"
  COMMENT "Preparing the WebView2 loader for a MinGW link"
  VERBATIM)
set_source_files_properties("${ZQ_WEBVIEW2_LOADER_OBJECT}" PROPERTIES EXTERNAL_OBJECT TRUE
                                                                      GENERATED TRUE)

# The loader with the few entry points of Microsoft's C++ runtime it calls,
# which come from our own unit; one archive, so the linker finds them when it
# pulls the loader in.
add_library(zq_webview2_loader STATIC assistant/windows/webview2_loader/msvc_runtime_windows.cpp
                                      "${ZQ_WEBVIEW2_LOADER_OBJECT}")
target_include_directories(zq_webview2_loader PUBLIC assistant/windows/webview2_loader)

add_library(zq::webview2 INTERFACE IMPORTED)
# The SDK's header includes "EventToken.h", which MinGW spells in lower case.
target_include_directories(zq::webview2 SYSTEM INTERFACE "${ZQ_WEBVIEW2_SDK}/include"
                                                          "${CMAKE_SOURCE_DIR}/assistant/windows/sdk_compat")
target_link_libraries(zq::webview2 INTERFACE zq_webview2_loader ole32 advapi32 shell32 uuid)
target_link_libraries(zq_platform PUBLIC zq::webview2)
