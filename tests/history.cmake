# roavik-hub with stored history over real sockets; gpsbabel reads the GPX answer back.
if(BUILD_TESTING)
  add_executable(history_hub_test history_hub_test.cpp)
  target_link_libraries(history_hub_test PRIVATE roavik_test_net datapoint GTest::gtest
                        GTest::gtest_main roavik_warnings)
  target_compile_definitions(history_hub_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
  add_dependencies(history_hub_test roavik-hub)
  gtest_discover_tests(history_hub_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS loopback TIMEOUT 120)
endif()
