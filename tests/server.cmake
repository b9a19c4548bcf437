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

# The answer to an asking sender, with keys, TLS and history; links SQLite to hold its lock.
if(BUILD_TESTING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  add_executable(server_ack_test server_ack_test.cpp)
  target_link_libraries(server_ack_test PRIVATE roavik_test_tls roavik_test_net datapoint
                        OpenSSL::Crypto PkgConfig::SQLITE3 GTest::gtest GTest::gtest_main
                        roavik_warnings)
  target_compile_definitions(server_ack_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
  add_dependencies(server_ack_test roavik-hub)
  gtest_discover_tests(server_ack_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS loopback TIMEOUT 240)
endif()

# Golden CLI tests: usage listing and option errors with their exit statuses.
if(BUILD_TESTING)
  function(roavik_hub_cli name status golden)
    add_test(NAME server_cli_${name}
             COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:roavik-hub> "-DARGS=${ARGN}"
                     -DSTATUS=${status} -DGOLDEN=${CMAKE_CURRENT_SOURCE_DIR}/server_cli/${golden}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/server_cli/run.cmake)
    set_tests_properties(server_cli_${name} PROPERTIES LABELS cli)
  endfunction()
  roavik_hub_cli(h 0 usage.txt -h)
  roavik_hub_cli(help 0 usage.txt -help)
  roavik_hub_cli(double_dash_help 0 usage.txt --help)
  roavik_hub_cli(undefined 2 undefined.txt -ingest=:1 -verbose)
  roavik_hub_cli(missing_value 2 missing_value.txt -http)
  roavik_hub_cli(bad_syntax 2 bad_syntax.txt ---http=:1)
  roavik_hub_cli(bad_listen_address 1 bad_listen_address.txt -addresses= -ingest=nocolon)
  roavik_hub_cli(bad_port 1 bad_port.txt -addresses= -ingest=127.0.0.1:99999)

  # A setting that does not read ends the start with status 2 before any port opens.
  function(roavik_hub_setting_cli name golden envs)
    add_test(NAME server_cli_setting_${name}
             COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:roavik-hub> "-DARGS=${ARGN}"
                     "-DENVS=${envs}" -DSTATUS=2
                     -DGOLDEN=${CMAKE_CURRENT_SOURCE_DIR}/server_cli/${golden}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/server_cli/run.cmake)
    set_tests_properties(server_cli_setting_${name} PROPERTIES LABELS cli)
  endfunction()
  set(serve -addresses= -ingest=127.0.0.1:0 -http=127.0.0.1:0)
  roavik_hub_setting_cli(flag_yes setting_flag.txt "ROAVIK_METRICS=yes" ${serve})
  roavik_hub_setting_cli(flag_true setting_flag.txt "ROAVIK_METRICS=true" ${serve})
  roavik_hub_setting_cli(endless_file setting_endless_file.txt "ROAVIK_VIEW_TOKEN_FILE=/dev/zero"
                         ${serve})
  roavik_hub_setting_cli(both setting_both.txt
    "ROAVIK_INGEST_KEY=car1:00112233445566778899aabbccddeeff;ROAVIK_INGEST_KEY_FILE=/dev/null"
    ${serve})
  roavik_hub_setting_cli(geocoder_key_file setting_geocoder_key_file.txt
                         "ROAVIK_GEOCODER_KEY_FILE=/nonexistent/geocoder-key" ${serve})
  roavik_hub_setting_cli(history_days setting_history_days.txt
                         "ROAVIK_HISTORY=/nonexistent/history.db;ROAVIK_HISTORY_DAYS=0" ${serve})
  roavik_hub_setting_cli(geocoder_url_file setting_geocoder_url_file.txt
                         "ROAVIK_GEOCODER_URL_FILE=/nonexistent/url" -h)
  roavik_hub_setting_cli(osm_input setting_osm_input.txt "ROAVIK_OSM_INPUT=pbf"
                         -import-osm=/nonexistent/in.osm -addresses=/nonexistent/out.json)
endif()

# Each hostile-load test waits for a 5 s or 10 s server deadline: one ctest entry per test, so
# they run in parallel.
if(BUILD_TESTING)
  add_executable(server_hostile_test server_hostile_test.cpp)
  target_link_libraries(server_hostile_test PRIVATE roavik_test_net datapoint GTest::gtest
                        GTest::gtest_main roavik_warnings)
  target_compile_definitions(server_hostile_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
  add_dependencies(server_hostile_test roavik-hub)
  gtest_discover_tests(server_hostile_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS loopback TIMEOUT 240)
endif()
