# roavik against Debian's real gpsd fed by gpsfake, sending to a real roavik-hub, each test in a
# private network namespace of its own (port 2947 is fixed); skipped with a reason without one.
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(ROAVIK_GPSD_LOGS
    "tsip_binary\;gpsd/3.27.5/trimble-lassen_iq-3dfix.log"
    "sirf_drive_restamped\;nmea/genivi-20100403-Z205-Switzerland-short.nmea\;restamp")
  foreach(row ${ROAVIK_GPSD_LOGS})
    list(GET row 0 name)
    list(SUBLIST row 1 -1 args)
    add_test(NAME gpsd_real_${name}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_real_test.py $<TARGET_FILE:roavik>
                     $<TARGET_FILE:roavik-hub> ${PROJECT_SOURCE_DIR}/testdata ${args})
    set_tests_properties(gpsd_real_${name} PROPERTIES LABELS gpsd TIMEOUT 180
                         SKIP_RETURN_CODE 77)
  endforeach()
endif()

# The whole path under real timing: real gpsd at 1, 4 and 10 fixes a second, roavik with its
# real tickers and sender, a recording sink (or roavik-hub), gpspipe as the independent reading.
# Each row: name, fixes a second, seconds, sink, outage seconds, then roavik's options.
if(BUILD_TESTING)
  set(ROAVIK_PATH_ROWS
    "hz1_interval1\;1\;15\;sink\;0\;-interval\;1s"
    "hz1_defaults\;1\;20\;sink\;0"
    "hz4_defaults\;4\;15\;sink\;0"
    "hz10_defaults\;10\;15\;sink\;0"
    "hz10_interval1\;10\;10\;sink\;0\;-interval\;1s"
    "hz4_batch1\;4\;10\;sink\;0\;-batch\;1"
    "hz10_batch1\;10\;10\;sink\;0\;-batch\;1"
    "hz1_batch1_hub\;1\;10\;hub\;0\;-batch\;1"
    "hz4_defaults_hub\;4\;15\;hub\;0"
    "hz1_interval1_outage\;1\;10\;sink\;20\;-interval\;1s")
  foreach(row ${ROAVIK_PATH_ROWS})
    list(GET row 0 name)
    list(SUBLIST row 1 4 args)
    set(options "")
    list(LENGTH row length)
    if(length GREATER 5)
      list(SUBLIST row 5 -1 options)
    endif()
    add_test(NAME collector_path_${name}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/collector_path_test.py $<TARGET_FILE:roavik>
                     $<TARGET_FILE:roavik-hub> ${args} -- ${options})
    set_tests_properties(collector_path_${name} PROPERTIES LABELS gpsd TIMEOUT 180
                         SKIP_RETURN_CODE 77)
  endforeach()
  # A name lookup that never gets an answer: a private DNS that stays silent.
  add_test(NAME collector_silent_dns
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/silent_dns_netns.sh ${Python3_EXECUTABLE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/collector_lookup_test.py $<TARGET_FILE:roavik>)
  set_tests_properties(collector_silent_dns PROPERTIES LABELS gpsd TIMEOUT 120
                       SKIP_RETURN_CODE 77)
  # The same silence for the lookup's cap on workers.
  add_test(NAME collector_lookup_cap
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/silent_dns_netns.sh env ROAVIK_SILENT_DNS=1
                   $<TARGET_FILE:collector_tasks_test>
                   --gtest_filter=LookupTest.SilentResolverHoldsAtMostFourThreads)
  set_tests_properties(collector_lookup_cap PROPERTIES LABELS gpsd TIMEOUT 120
                       SKIP_RETURN_CODE 77)
endif()
