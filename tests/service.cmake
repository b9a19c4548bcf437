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

# The start-up warning for a map served beyond loopback without a view token, in a private
# network namespace (cli, skipped with a reason without one).
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME hub_open_map_warning
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/hub_open_map_test.py $<TARGET_FILE:roavik-hub>)
  set_tests_properties(hub_open_map_warning PROPERTIES LABELS cli TIMEOUT 120
                       SKIP_RETURN_CODE 77)
endif()
