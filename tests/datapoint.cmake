# Cross-checks of the batch component against Python's json, zipfile and zlib and `unzip -t`.
add_executable(datapoint_tool ${CMAKE_CURRENT_LIST_DIR}/datapoint_tool.cpp)
target_link_libraries(datapoint_tool PRIVATE datapoint roavik_warnings)

# Debian's interpreter, not whatever python3 comes first on the PATH.
add_test(NAME datapoint_crosscheck
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/datapoint_crosscheck.py
                 $<TARGET_FILE:datapoint_tool>)
set_tests_properties(datapoint_crosscheck PROPERTIES LABELS cli TIMEOUT 300)
