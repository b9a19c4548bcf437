# scripts/bootstrap against stub package tools: which apt calls it makes, and when it stops.
add_test(NAME bootstrap COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bootstrap_test.sh
                                ${PROJECT_SOURCE_DIR}/scripts/bootstrap)
set_tests_properties(bootstrap PROPERTIES LABELS cli TIMEOUT 60)
