# roavik-hub under a service manager: readiness and watchdog messages, health and metrics.
if(BUILD_TESTING)
  add_executable(service_hub_test service_hub_test.cpp)
  target_link_libraries(service_hub_test PRIVATE roavik_test_net datapoint GTest::gtest
                        GTest::gtest_main roavik_warnings)
  target_compile_definitions(service_hub_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
  add_dependencies(service_hub_test roavik-hub)
  gtest_discover_tests(service_hub_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS loopback TIMEOUT 120)
endif()
