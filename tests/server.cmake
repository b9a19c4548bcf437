# roavik-hub: loopback, CLI and hostile-load tests, and the send_batch tool.
add_library(roavik_test_net STATIC tools/net_client.cpp tools/child_process.cpp)
target_include_directories(roavik_test_net PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(roavik_test_net PUBLIC Threads::Threads PRIVATE roavik_warnings)

# send_batch HOST PORT < points.json: one framed ZIP batch over one connection.
add_executable(send_batch tools/send_batch.cpp)
target_link_libraries(send_batch PRIVATE roavik_test_net datapoint roavik_warnings)

if(BUILD_TESTING)
  add_executable(server_loopback_test server_loopback_test.cpp)
  target_link_libraries(server_loopback_test PRIVATE roavik_test_net datapoint roavik_page
                        GTest::gtest GTest::gtest_main roavik_warnings)
  target_compile_definitions(server_loopback_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
  add_dependencies(server_loopback_test roavik-hub)
  gtest_discover_tests(server_loopback_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS loopback TIMEOUT 120)
endif()
