# DLLs that Windows does not protect as known DLLs (WinHTTP, WinTrust,
# Crypt32) must not be loaded at start-up, when the DLL search still includes
# the program's own folder, usually Downloads. They are delay-loaded instead:
# the import table names only known DLLs, and each of these is loaded from the
# system folder at its first call (the hook in system_folder_windows.cpp).
#
# A delay-import library is made from MinGW's import library of the same DLL,
# with every function it exports.

find_program(ZQ_DLLTOOL ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool REQUIRED)
find_program(ZQ_NM ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-nm REQUIRED)

add_library(zq::delay_imports INTERFACE IMPORTED)
foreach(_zq_dll winhttp wintrust crypt32)
  find_library(_zq_import_${_zq_dll} NAMES lib${_zq_dll}.a REQUIRED)
  set(_zq_def ${CMAKE_BINARY_DIR}/delay/${_zq_dll}.def)
  set(_zq_delaylib ${CMAKE_BINARY_DIR}/delay/lib${_zq_dll}_delay.a)
  string(TOUPPER ${_zq_dll} _zq_upper)
  add_custom_command(
    OUTPUT ${_zq_delaylib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/delay
    COMMAND sh -c "{ echo 'LIBRARY ${_zq_upper}.dll'; echo EXPORTS; \"$0\" \"$1\" | sed -n 's/^[0-9a-f]* T //p' | sort -u; } >\"$2\""
            ${ZQ_NM} ${_zq_import_${_zq_dll}} ${_zq_def}
    COMMAND ${ZQ_DLLTOOL} --input-def ${_zq_def} --dllname ${_zq_upper}.dll
            --output-delaylib ${_zq_delaylib}
    DEPENDS ${_zq_import_${_zq_dll}}
    COMMENT "Making the delay-import library of ${_zq_dll}.dll"
    VERBATIM)
  add_custom_target(zq_delay_${_zq_dll} DEPENDS ${_zq_delaylib})
  add_dependencies(zq_platform zq_delay_${_zq_dll})
  target_link_libraries(zq::delay_imports INTERFACE ${_zq_delaylib})
endforeach()
target_link_libraries(zq_platform PUBLIC zq::delay_imports)
