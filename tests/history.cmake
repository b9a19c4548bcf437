# roavik-hub with stored history over real sockets; gpsbabel reads the GPX answer back and xmllint
# checks it against the GPX 1.1 schema.
if(BUILD_TESTING)
  add_executable(history_hub_test history_hub_test.cpp)
  target_link_libraries(history_hub_test PRIVATE roavik_test_net datapoint GTest::gtest
                        GTest::gtest_main roavik_warnings)
  target_compile_definitions(history_hub_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>"
                             ROAVIK_TESTDATA="${PROJECT_SOURCE_DIR}/testdata")
  add_dependencies(history_hub_test roavik-hub)
  gtest_discover_tests(history_hub_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS loopback TIMEOUT 120)
endif()

# A drive through a 3-minute hub outage at 10 Hz with -batch 5, roavik spooling and the hub
# storing history; once plain, once with the collector killed in the middle. Real gpsd, gpsfake
# and gpspipe in a private network namespace; each row runs about four minutes, side by side.
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(mode plain kill)
    add_test(NAME history_path_outage_${mode}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/history_path_test.py $<TARGET_FILE:roavik>
                     $<TARGET_FILE:roavik-hub> 180 ${mode} -- -batch 5)
    set_tests_properties(history_path_outage_${mode} PROPERTIES LABELS gpsd TIMEOUT 420
                         SKIP_RETURN_CODE 77)
  endforeach()
endif()

# Streamed track answers from the real hub: wire bytes against the whole answer, the cap, the cut
# of a stalled reader (about 25 s) and slow readers' memory.
if(BUILD_TESTING)
  add_executable(track_stream_test track_stream_test.cpp)
  target_link_libraries(track_stream_test PRIVATE roavik_test_net roavik_server roavik_history
                        datapoint GTest::gtest GTest::gtest_main roavik_warnings)
  target_compile_definitions(track_stream_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>")
  add_dependencies(track_stream_test roavik-hub)
  gtest_discover_tests(track_stream_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS loopback TIMEOUT 180)
endif()
