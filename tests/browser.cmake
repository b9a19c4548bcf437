# Browser tests of the live map page: node drives Debian's chromium against the real roavik-hub.
# scripts/test installs their npm packages (npm ci) before ctest runs.
if(BUILD_TESTING)
  find_program(ROAVIK_NODE node)
  if(NOT ROAVIK_NODE)
    message(WARNING "node not found: the browser tests are not registered")
  else()
    file(GLOB ROAVIK_BROWSER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/browser/*.test.mjs)
    foreach(file ${ROAVIK_BROWSER_TESTS})
      get_filename_component(name ${file} NAME_WE)
      add_test(NAME browser_${name} COMMAND ${ROAVIK_NODE} ${file}
               WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
      set_tests_properties(browser_${name} PROPERTIES
        LABELS browser
        TIMEOUT 300
        ENVIRONMENT "ROAVIK_HUB=$<TARGET_FILE:roavik-hub>;ROAVIK_SEND_BATCH=$<$<TARGET_EXISTS:send_batch>:$<TARGET_FILE:send_batch>>;ROAVIK_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/browser-shots")
    endforeach()
  endif()
endif()

# The browser label on two CPUs, as a small machine runs it: `cmake --build --preset dev --target
# browser_two_cpus`. Not in the default suite, where it would run every browser test twice.
if(BUILD_TESTING AND ROAVIK_NODE)
  find_program(ROAVIK_TASKSET taskset)
  if(ROAVIK_TASKSET)
    add_custom_target(browser_two_cpus
      COMMAND ${ROAVIK_TASKSET} -c 0-1 ${CMAKE_CTEST_COMMAND} -L browser --output-on-failure
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DEPENDS roavik-hub
      USES_TERMINAL)
  endif()
endif()
