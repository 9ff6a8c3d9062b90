# The Linux platform tests start the support-site simulator from the source tree.
if(TARGET zq_platform_tests)
  target_compile_definitions(zq_platform_tests PRIVATE ZQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The warning box test looks at GTK's windows itself.
  target_link_libraries(zq_platform_tests PRIVATE zq::window_libs)
  # The programs the desktop starts are the fake RustDesk, which records each start.
  target_compile_definitions(zq_platform_tests PRIVATE ZQ_FAKE_RUSTDESK="$<TARGET_FILE:fake_rustdesk>")
  add_dependencies(zq_platform_tests fake_rustdesk)
endif()

# The real window needs a display: scripts/test-layers/40-window-linux.sh runs these under Xvfb.
add_executable(zq_window_tests linux/window/window_test.cpp)
target_link_libraries(zq_window_tests PRIVATE zq_platform zq_test_support zq::window_libs)

# RustDesk's reader of RustDesk2.toml, rebuilt from its settings struct with
# Debian's toml and serde crates (offline, from /usr/share/cargo/registry), and
# the test that reads the config writer's output through it.
if(NOT ZQ_SANITIZE)
  find_program(ZQ_CARGO cargo PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  find_program(ZQ_RUSTC rustc PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(_reader ${CMAKE_CURRENT_BINARY_DIR}/rustdesk_reader)
  set(_readerSource ${CMAKE_CURRENT_SOURCE_DIR}/linux/reader)
  file(WRITE ${_reader}/cargo-home/config.toml
       "[source.crates-io]\nreplace-with = \"debian\"\n"
       "[source.debian]\ndirectory = \"/usr/share/cargo/registry\"\n"
       "[net]\noffline = true\n")
  add_custom_command(
    OUTPUT ${_reader}/target/release/rustdesk-reader
    COMMAND ${CMAKE_COMMAND} -E copy ${_readerSource}/Cargo.toml ${_reader}/Cargo.toml
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${_readerSource}/src ${_reader}/src
    COMMAND ${CMAKE_COMMAND} -E env CARGO_HOME=${_reader}/cargo-home RUSTC=${ZQ_RUSTC}
            ${ZQ_CARGO} build --release --offline --quiet --manifest-path ${_reader}/Cargo.toml
    DEPENDS ${_readerSource}/Cargo.toml ${_readerSource}/src/main.rs
    COMMENT "Building the RustDesk2.toml reader (Rust)")
  add_custom_target(zq_rustdesk_reader DEPENDS ${_reader}/target/release/rustdesk-reader)

  add_executable(zq_config_reader_tests linux/reader/config_reader_test.cpp)
  target_link_libraries(zq_config_reader_tests PRIVATE zq_test_support)
  add_dependencies(zq_config_reader_tests zq_rustdesk_reader)
  target_compile_definitions(zq_config_reader_tests
                             PRIVATE ZQ_RUSTDESK_READER="${_reader}/target/release/rustdesk-reader")
endif()
