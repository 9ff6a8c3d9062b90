# The real window needs a display: scripts/test-layers/60-window.sh runs these under Xvfb.
add_executable(zq_window_tests linux/window/window_test.cpp)
target_link_libraries(zq_window_tests PRIVATE zq_platform zq_test_support)
