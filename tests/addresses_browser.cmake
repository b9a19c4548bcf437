# The page's address card with the real hub and a local address file (node + chromium).
if(BUILD_TESTING)
  find_program(ROAVIK_NODE node)
  if(ROAVIK_NODE)
    add_test(NAME browser_addresses_page
             COMMAND ${ROAVIK_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/addresses_page.mjs
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(browser_addresses_page PROPERTIES
      LABELS browser
      TIMEOUT 300
      ENVIRONMENT "ROAVIK_HUB=$<TARGET_FILE:roavik-hub>;ROAVIK_SEND_BATCH=$<$<TARGET_EXISTS:send_batch>:$<TARGET_FILE:send_batch>>;ROAVIK_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/browser-shots;no_proxy=*")
  endif()
endif()
