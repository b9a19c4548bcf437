# roavik_fuzz_target(name SOURCES ... LIBS ...): a libFuzzer binary named name under the fuzz
# preset; otherwise a plain replay of fuzz/corpus/<name>/ as a ctest. Include this file from any
# fuzz/<area>.cmake; the guard makes repeated inclusion harmless.
include_guard(GLOBAL)

function(roavik_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(ROAVIK_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS} roavik_warnings)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(BUILD_TESTING)
    add_executable(${name}_replay ${F_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/standalone_runner.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} roavik_warnings)
    add_test(NAME ${name}_corpus
             COMMAND ${name}_replay ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/corpus/${name})
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit)
  endif()
endfunction()
