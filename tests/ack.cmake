# The programs already deployed (built from this repository's history, cached under the build
# tree) against the new ones; skipped with a reason where the history does not hold them.
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(ROAVIK_OLD_COMMIT 799bfb6)
  set(ROAVIK_OLD_DIR ${CMAKE_BINARY_DIR}/old-${ROAVIK_OLD_COMMIT})
  add_test(NAME old_programs
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/old_build.sh ${PROJECT_SOURCE_DIR} ${ROAVIK_OLD_DIR}
                   ${ROAVIK_OLD_COMMIT})
  add_test(NAME old_debs
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/old_build.sh ${PROJECT_SOURCE_DIR} ${ROAVIK_OLD_DIR}
                   ${ROAVIK_OLD_COMMIT} debs)
  set_tests_properties(old_programs PROPERTIES FIXTURES_SETUP old_programs)
  set_tests_properties(old_debs PROPERTIES FIXTURES_SETUP old_debs)
  # One build tree: the two take turns on its lock, the second finds the programs built.
  set_tests_properties(old_programs old_debs PROPERTIES LABELS "faults;package" TIMEOUT 1200
                       SKIP_RETURN_CODE 77 PROCESSORS 2)

  # Old and new collector against old and new hub, keys and TLS ("ack": the new collector asking
  # for the answer); then the upgrade of a history file and a spool. A scripted gpsd in a private
  # network namespace.
  foreach(case matrix ack upgrade)
    add_test(NAME ack_compat_${case}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/ack_compat_test.py $<TARGET_FILE:roavik>
                     $<TARGET_FILE:roavik-hub> ${ROAVIK_OLD_DIR}/bin ${case})
    set_tests_properties(ack_compat_${case} PROPERTIES LABELS "gpsd;faults" TIMEOUT 300
                         SKIP_RETURN_CODE 77 FIXTURES_REQUIRED old_programs)
  endforeach()
endif()

# The hub's answer, byte for byte, against an HMAC computed in Python over requests built there.
if(BUILD_TESTING)
  add_test(NAME ack_layout
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ack_layout_test.py
                   $<TARGET_FILE:roavik-hub>)
  set_tests_properties(ack_layout PROPERTIES LABELS "loopback;faults" TIMEOUT 120)
endif()

# The whole path under real faults, every row side by side in namespaces of its own (real gpsd at
# 10 Hz, gpspipe as the independent reading); about four minutes on two cores.
if(BUILD_TESTING)
  set(ROAVIK_FAULT_ROWS hub_hang write_lock disk_full car_clock_behind hub_clock_back
                        spool_deleted hostile_slots sigterm_token hub_kill_loop car_kill_loop)
  add_test(NAME ack_faults
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ack_faults_test.py
                   $<TARGET_FILE:roavik> $<TARGET_FILE:roavik-hub> ${ROAVIK_FAULT_ROWS})
  set_tests_properties(ack_faults PROPERTIES LABELS "gpsd;faults" TIMEOUT 900 PROCESSORS 2
                       SKIP_RETURN_CODE 77)
endif()
