# /api/location with a geocoder holding 128 cache entries against the same server without one;
# bench/geocoder_bench.sh runs both under wrk on the same cores and prints the ratio.
add_executable(geocoder_bench_server ${CMAKE_CURRENT_LIST_DIR}/geocoder_bench_server.cpp)
target_link_libraries(geocoder_bench_server PRIVATE
  roavik_network roavik_server roavik_geocode roavik_geocoder_fake roavik_warnings)

# The same comparison without HTTP: snapshot, nearby address and document per answer.
add_executable(geocoder_view_bench ${CMAKE_CURRENT_LIST_DIR}/geocoder_view_bench.cpp)
target_link_libraries(geocoder_view_bench PRIVATE
  roavik_server roavik_geocode roavik_geocoder_fake benchmark::benchmark roavik_warnings)
