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
