# The settings as documented: the man pages' ENVIRONMENT sections and the README's tables are
# the programs' own tables (settings_docs SOURCE_DIR --write rewrites them after a change), and
# every ROAVIK_* name in a program's code is one of its rows.
add_executable(settings_docs tools/settings_docs.cpp)
target_link_libraries(settings_docs PRIVATE roavik_server roavik_collector roavik_warnings)
if(BUILD_TESTING)
  add_test(NAME settings_docs COMMAND settings_docs ${PROJECT_SOURCE_DIR})
  set_tests_properties(settings_docs PROPERTIES LABELS unit)
endif()
