# The page's files are built into zq_core: assistant/web/index.html, what it
# shares with the support site (shared/web), and the fonts from the npm
# packages @fontsource/overpass and @fontsource/poppins (package.json at the
# root; `npm ci` installs them, and configuring runs it when they are missing).

set(ZQ_FONT_ROOT ${CMAKE_SOURCE_DIR}/node_modules/@fontsource)
# The shared look, the logos and the fonts; zq-desk's support page serves the same ones.
set(ZQ_BRAND_FILES
    look.css=${CMAKE_SOURCE_DIR}/shared/web/look.css
    logo.svg=${CMAKE_SOURCE_DIR}/shared/web/logo.svg
    logo-white.svg=${CMAKE_SOURCE_DIR}/shared/web/logo-white.svg
    overpass-latin-800.woff2=${ZQ_FONT_ROOT}/overpass/files/overpass-latin-800-normal.woff2
    poppins-latin-300.woff2=${ZQ_FONT_ROOT}/poppins/files/poppins-latin-300-normal.woff2
    poppins-latin-500.woff2=${ZQ_FONT_ROOT}/poppins/files/poppins-latin-500-normal.woff2)
set(ZQ_WEB_FILES index.html=${CMAKE_SOURCE_DIR}/assistant/web/index.html ${ZQ_BRAND_FILES})

function(zq_missing_web_files out)
  set(missing "")
  foreach(entry IN LISTS ZQ_WEB_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    if(NOT EXISTS "${path}")
      list(APPEND missing "${path}")
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

zq_missing_web_files(ZQ_MISSING_WEB)
if(ZQ_MISSING_WEB)
  find_program(ZQ_NPM npm)
  if(ZQ_NPM)
    message(STATUS "Installing the page's fonts: npm ci")
    execute_process(COMMAND ${ZQ_NPM} ci --no-audit --no-fund
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE ZQ_NPM_RESULT)
  endif()
  zq_missing_web_files(ZQ_MISSING_WEB)
  if(ZQ_MISSING_WEB)
    message(FATAL_ERROR
      "The page's files are missing: ${ZQ_MISSING_WEB}\n"
      "Run `npm ci` in ${CMAKE_SOURCE_DIR} (scripts/setup.sh does) to install the fonts.")
  endif()
endif()

# Builds the files (name=path entries) into a C++ source at output.
function(zq_embed_files output comment)
  set(depends "")
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    list(APPEND depends "${path}")
  endforeach()
  # "|" between entries: a ";" would split the argument on its way to the script.
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFILES=${files} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${depends} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "${comment}"
    VERBATIM)
endfunction()

set(ZQ_WEB_SOURCE ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
zq_embed_files(${ZQ_WEB_SOURCE} "Building the page's files into the program" ${ZQ_WEB_FILES})
target_sources(zq_core PRIVATE ${ZQ_WEB_SOURCE})

# zq-page prints the composed page, for the page tests.
if(NOT WIN32)
  add_executable(zq_page tools/page/print_page.cpp)
  target_link_libraries(zq_page PRIVATE zq_core)
  set_target_properties(zq_page PROPERTIES OUTPUT_NAME zq-page)
endif()
