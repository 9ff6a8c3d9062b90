# The child program that the Windows platform tests start, and signed copies of
# it for the download check. Both land beside zq_platform_tests.exe.

add_executable(zq_test_child ${CMAKE_CURRENT_SOURCE_DIR}/windows/child/zq_test_child.cpp)
target_link_libraries(zq_test_child PRIVATE zq_platform)
target_link_options(zq_test_child PRIVATE -municode)
add_dependencies(zq_platform_tests zq_test_child)

# The look-alike DLL that the smoke runs plant beside the program under the
# names of the DLLs it must load only from the system folder.
add_library(zq_planted_dll SHARED ${CMAKE_CURRENT_SOURCE_DIR}/windows/planted/planted_dll.cpp)
set_target_properties(zq_planted_dll PROPERTIES PREFIX "" OUTPUT_NAME zq_planted)
add_dependencies(zq_platform_tests zq_planted_dll)

# Signed copies of the child for the download check, made with a throw-away
# test CA (openssl and osslsigncode from Debian).
find_program(ZQ_OPENSSL openssl)
find_program(ZQ_OSSLSIGNCODE osslsigncode)
if(ZQ_OPENSSL AND ZQ_OSSLSIGNCODE)
  set(_zq_signed)
  foreach(_zq_file signed.exe signed-other.exe signed-untrusted.exe signed-tampered.exe signed-ca.der)
    list(APPEND _zq_signed ${CMAKE_CURRENT_BINARY_DIR}/${_zq_file})
  endforeach()
  add_custom_command(
    OUTPUT ${_zq_signed}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/make-signed.sh $<TARGET_FILE:zq_test_child>
            ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS zq_test_child ${CMAKE_CURRENT_SOURCE_DIR}/windows/make-signed.sh
    COMMENT "Signing copies of the test child with a test CA"
    VERBATIM)
  add_custom_target(zq_signed_children DEPENDS ${_zq_signed})
  add_dependencies(zq_platform_tests zq_signed_children)
else()
  message(WARNING "openssl or osslsigncode missing: the signature tests will be skipped")
endif()

# The stand-in WebView2 runtime that the window's runs under Wine use (never
# shipped), laid out as a fixed-version runtime's folder.
add_library(zq_webview2_standin SHARED ${CMAKE_CURRENT_SOURCE_DIR}/windows/standin/webview2_standin.cpp)
set_target_properties(zq_webview2_standin PROPERTIES
  PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/webview2-standin/EBWebView/x64)
target_include_directories(zq_webview2_standin PRIVATE ${CMAKE_SOURCE_DIR}/assistant/windows)
target_include_directories(zq_webview2_standin SYSTEM PRIVATE "${ZQ_WEBVIEW2_SDK}/include"
                                                               ${CMAKE_SOURCE_DIR}/assistant/windows/sdk_compat)
target_compile_definitions(zq_webview2_standin PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                       _WIN32_WINNT=0x0A00)
target_link_libraries(zq_webview2_standin PRIVATE zq::json ole32 user32 uuid)
# One file without MinGW's runtime DLLs beside it.
target_link_options(zq_webview2_standin PRIVATE -static)

# The tests trust their test root in the prefix through the same helper that
# scripts/wine-trust-root.sh runs; a copy sits beside them.
add_custom_target(zq_trust_root_beside_tests ALL
                  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zq_trust_root>
                          ${CMAKE_CURRENT_BINARY_DIR}
                  VERBATIM)
add_dependencies(zq_trust_root_beside_tests zq_trust_root)
add_dependencies(zq_platform_tests zq_trust_root_beside_tests)
