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

# The repository's nginx site in front of the real roavik-hub, with a certificate made in the test.
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME security_nginx_proxy
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/nginx_proxy_test.py
                   $<TARGET_FILE:roavik-hub> ${PROJECT_SOURCE_DIR})
  set_tests_properties(security_nginx_proxy PROPERTIES LABELS loopback TIMEOUT 120)
endif()

# The real collector against the real hub with keys and TLS; gpsd's port 2947 is fixed, so each
# case runs in a private network namespace (skipped with a reason without one).
if(BUILD_TESTING)
  foreach(case table peer ack)
    add_test(NAME security_collector_${case}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/security_collector_test.py $<TARGET_FILE:roavik>
                     $<TARGET_FILE:roavik-hub> ${case})
    set_tests_properties(security_collector_${case} PROPERTIES LABELS cli TIMEOUT 240
                         SKIP_RETURN_CODE 77)
  endforeach()
  add_test(NAME security_collector_settings
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/security_collector_test.py
                   $<TARGET_FILE:roavik> $<TARGET_FILE:roavik-hub> settings)
  set_tests_properties(security_collector_settings PROPERTIES LABELS cli TIMEOUT 60)
endif()
