# roavik as a user runs it: option errors and usage (cli), and against a scripted gpsd on
# 127.0.0.1:2947 inside a private network namespace (cli, skipped with a reason without one).
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME collector_cli_options
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/collector_cli_test.py
                   $<TARGET_FILE:roavik> ${PROJECT_SOURCE_DIR}/testdata options)
  set_tests_properties(collector_cli_options PROPERTIES LABELS cli TIMEOUT 120)
  add_test(NAME collector_cli_spool_options
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/collector_cli_test.py
                   $<TARGET_FILE:roavik> ${PROJECT_SOURCE_DIR}/testdata spool_options)
  set_tests_properties(collector_cli_spool_options PROPERTIES LABELS cli TIMEOUT 120)
  add_test(NAME collector_cli_settings
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/collector_cli_test.py
                   $<TARGET_FILE:roavik> ${PROJECT_SOURCE_DIR}/testdata settings)
  set_tests_properties(collector_cli_settings PROPERTIES LABELS cli TIMEOUT 120)
  add_test(NAME collector_cli_spool_hostile
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/collector_cli_test.py
                   $<TARGET_FILE:roavik> ${PROJECT_SOURCE_DIR}/testdata spool_hostile)
  set_tests_properties(collector_cli_spool_hostile PROPERTIES LABELS cli TIMEOUT 120)
  foreach(case nothing_listening eof_after_watch device_quoted tpv_edges session_replay
               spool_stamps journal_and_signals)
    add_test(NAME collector_cli_${case}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/collector_cli_test.py $<TARGET_FILE:roavik>
                     ${PROJECT_SOURCE_DIR}/testdata ${case})
    set_tests_properties(collector_cli_${case} PROPERTIES LABELS cli TIMEOUT 120
                         SKIP_RETURN_CODE 77)
  endforeach()
endif()

# The spool through an outage of more than a minute, its directory deleted in the middle, then
# a killed and restarted collector: every fed point arrives once. About two minutes.
if(BUILD_TESTING)
  add_test(NAME collector_spool_outage
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/spool_outage_test.py $<TARGET_FILE:roavik>)
  set_tests_properties(collector_spool_outage PROPERTIES LABELS cli TIMEOUT 420
                       SKIP_RETURN_CODE 77)
endif()
