# Live map page: navigation to first marker against a bare Leaflet page, bytes on the wire and
# the poll cadence. Run by hand: cmake --build <dir> --target bench_page (needs npm ci first).
find_program(ROAVIK_NODE node)
if(ROAVIK_NODE)
  add_custom_target(bench_page
    COMMAND ${CMAKE_COMMAND} -E env ROAVIK_HUB=$<TARGET_FILE:roavik-hub>
            ${ROAVIK_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page_load.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS roavik-hub
    USES_TERMINAL)
endif()
