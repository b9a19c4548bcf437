# Protection of roavik-hub, each part switched on by its setting: ingest keys, TLS ingest, view
# tokens, and the HTTP hygiene that is always on. One ctest entry per test, so they run side by
# side.
add_library(roavik_test_tls STATIC tools/tls_tools.cpp)
target_include_directories(roavik_test_tls PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(roavik_test_tls PUBLIC roavik_test_net PRIVATE OpenSSL::SSL roavik_warnings)

if(BUILD_TESTING)
  foreach(name security_ingest_test security_http_test)
    add_executable(${name} ${name}.cpp)
    target_link_libraries(${name} PRIVATE roavik_test_tls roavik_test_net datapoint GTest::gtest
                          GTest::gtest_main roavik_warnings)
    target_compile_definitions(${name} PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
    add_dependencies(${name} roavik-hub)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS loopback TIMEOUT 240)
  endforeach()
endif()
