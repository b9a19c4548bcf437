# ZipBatch/UnzipBatch against raw libdeflate and RapidJSON; prints the ratios. Built, not run, in CI.
add_executable(datapoint_bench ${CMAKE_CURRENT_LIST_DIR}/datapoint_bench.cpp)
target_link_libraries(datapoint_bench PRIVATE datapoint benchmark::benchmark PkgConfig::DEFLATE
                                              roavik_rapidjson roavik_warnings)
