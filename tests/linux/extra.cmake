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
