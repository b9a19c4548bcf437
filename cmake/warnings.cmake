# One place for the warning set; every target of ours links it PRIVATE.
add_library(roavik_warnings INTERFACE)
target_compile_options(roavik_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wold-style-cast)
if(ROAVIK_WERROR)
  target_compile_options(roavik_warnings INTERFACE -Werror)
endif()

# A unit test beside its module: name_test.cpp linked against the module's library.
function(roavik_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main roavik_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
