# Remote reverse geocoder: unit tests beside the module, loopback tests against a fake
# Nominatim-compatible service on 127.0.0.1, and CLI/loopback tests of the real roavik-hub.
roavik_test(geocoder_unit_test
  SOURCES ${PROJECT_SOURCE_DIR}/server/geocode/geocoder_test.cpp
          ${PROJECT_SOURCE_DIR}/server/geocode/endpoint_test.cpp
  LIBS roavik_geocode)

add_library(roavik_geocoder_fake STATIC geocoder_fake.cpp)
target_include_directories(roavik_geocoder_fake PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(roavik_geocoder_fake PRIVATE
  ROAVIK_TESTDATA="${PROJECT_SOURCE_DIR}/testdata")
target_link_libraries(roavik_geocoder_fake
  PUBLIC GTest::gtest Threads::Threads fmt::fmt
  PRIVATE PkgConfig::DEFLATE roavik_warnings)

# Each test is its own ctest entry, so the ones that wait for the 8 s limit run in parallel.
add_executable(geocoder_loopback_test geocoder_lookup_test.cpp geocoder_refresh_test.cpp)
target_link_libraries(geocoder_loopback_test PRIVATE
  roavik_geocoder_fake roavik_geocode roavik_server GTest::gtest_main roavik_warnings)
# The curl handle test calls libcurl itself (through the library's loader).
target_include_directories(geocoder_loopback_test SYSTEM PRIVATE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
# Under the address sanitizer a write into a finished frame is reported, not missed.
gtest_discover_tests(geocoder_loopback_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS loopback
  ENVIRONMENT ASAN_OPTIONS=detect_stack_use_after_return=1)

add_executable(geocoder_hub_test geocoder_hub_test.cpp)
target_compile_definitions(geocoder_hub_test PRIVATE
  ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
target_link_libraries(geocoder_hub_test PRIVATE
  roavik_geocoder_fake roavik_test_net datapoint GTest::gtest_main roavik_warnings)
add_dependencies(geocoder_hub_test roavik-hub)
gtest_discover_tests(geocoder_hub_test DISCOVERY_TIMEOUT 60 TEST_FILTER "HubCli.*"
  PROPERTIES LABELS cli)
gtest_discover_tests(geocoder_hub_test DISCOVERY_TIMEOUT 60 TEST_FILTER "HubLoopback.*"
  PROPERTIES LABELS loopback)
