# Local addresses: the synthetic extract generator (bench/addresses_import.sh times the import
# against osmium on its output), and loadAddresses / view against bare baselines.
add_executable(addresses_gen ${CMAKE_CURRENT_LIST_DIR}/addresses_gen.cpp)
target_link_libraries(addresses_gen PRIVATE roavik_warnings)

add_executable(addresses_bench ${CMAKE_CURRENT_LIST_DIR}/addresses_bench.cpp)
target_link_libraries(addresses_bench PRIVATE roavik_addresses roavik_geo datapoint
                                              roavik_rapidjson roavik_warnings)

# A bare expat pass: the limit the XML import is measured against.
add_executable(expat_pass ${CMAKE_CURRENT_LIST_DIR}/expat_pass.cpp)
target_link_libraries(expat_pass PRIVATE EXPAT::EXPAT roavik_warnings)
