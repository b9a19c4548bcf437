# Fuzz targets of the local addresses: the OSM XML import and the address file reader.
include(${CMAKE_CURRENT_LIST_DIR}/roavik_fuzz.cmake)

roavik_fuzz_target(addresses_import_fuzzer
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/addresses_import_fuzzer.cpp
                   LIBS roavik_addresses)
roavik_fuzz_target(addresses_load_fuzzer
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/addresses_load_fuzzer.cpp
                   LIBS roavik_addresses)
