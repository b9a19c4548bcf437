# roavik-hub benchmarks: the ingest load generator and the bare epoll baseline it is compared
# with; bench/server_*.sh run them (and wrk against nginx) and print the ratios.
add_executable(ingest_loadgen ingest_loadgen.cpp)
target_link_libraries(ingest_loadgen PRIVATE roavik_test_net roavik_test_tls datapoint Threads::Threads
                      roavik_warnings)
add_executable(ingest_baseline ingest_baseline.cpp)
target_link_libraries(ingest_baseline PRIVATE datapoint Threads::Threads roavik_warnings)
