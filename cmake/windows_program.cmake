# The Windows executable with its resources: the icon group (five PNG images
# rendered from res/icon.svg at build time), the version record and the
# application manifest.

enable_language(RC)
find_program(ZQ_RSVG_CONVERT rsvg-convert REQUIRED)  # Debian: librsvg2-bin
find_program(ZQ_ICOTOOL icotool REQUIRED)            # Debian: icoutils

set(_zq_icon_dir ${CMAKE_BINARY_DIR}/generated/icon)
set(_zq_icon_svg ${CMAKE_SOURCE_DIR}/res/icon.svg)
# The order of the images in the group, largest first.
set(_zq_icon_sizes 256 64 48 32 16)
set(_zq_icon_pngs)
set(_zq_icotool_args)
foreach(_size IN LISTS _zq_icon_sizes)
  set(_png ${_zq_icon_dir}/icon-${_size}.png)
  add_custom_command(
    OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zq_icon_dir}
    COMMAND ${ZQ_RSVG_CONVERT} --format=png --width=${_size} --height=${_size} --output=${_png}
            ${_zq_icon_svg}
    DEPENDS ${_zq_icon_svg}
    COMMENT "Rendering the ${_size} px icon"
    VERBATIM)
  list(APPEND _zq_icon_pngs ${_png})
  # --raw keeps each image as PNG inside the .ico.
  list(APPEND _zq_icotool_args --raw=${_png})
endforeach()

set(ZQ_ICON_FILE ${_zq_icon_dir}/zq-support.ico)
add_custom_command(
  OUTPUT ${ZQ_ICON_FILE}
  COMMAND ${ZQ_ICOTOOL} --create --output=${ZQ_ICON_FILE} ${_zq_icotool_args}
  DEPENDS ${_zq_icon_pngs}
  COMMENT "Packing the icon group"
  VERBATIM)

set(ZQ_MANIFEST_FILE ${CMAKE_SOURCE_DIR}/res/zq_program.manifest)
set(ZQ_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(ZQ_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(_zq_rc ${CMAKE_BINARY_DIR}/generated/zq_program.rc)
configure_file(${CMAKE_SOURCE_DIR}/res/zq_program.rc.in ${_zq_rc} @ONLY)
set_source_files_properties(${_zq_rc} PROPERTIES OBJECT_DEPENDS "${ZQ_ICON_FILE};${ZQ_MANIFEST_FILE}")

add_executable(zq_program WIN32 assistant/windows/main_windows.cpp ${_zq_rc})
set_target_properties(zq_program PROPERTIES OUTPUT_NAME ZQ-Support-Windows)
# The shipping file carries no symbols: they would double its size.
target_link_options(zq_program PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-s>)
