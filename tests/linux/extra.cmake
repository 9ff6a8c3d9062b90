# The Linux platform tests start the support-site simulator from the source tree.
if(TARGET zq_platform_tests)
  target_compile_definitions(zq_platform_tests PRIVATE ZQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
