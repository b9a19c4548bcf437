# Fuzz targets of the position batches: the payload reader, the frame reader, the record JSON,
# the authentication record's check.
include(${CMAKE_CURRENT_LIST_DIR}/roavik_fuzz.cmake)

foreach(target unzip_batch_fuzzer read_batch_frame_fuzzer point_json_fuzzer ingest_auth_fuzzer)
  roavik_fuzz_target(${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp
                     LIBS datapoint roavik_rapidjson)
endforeach()
if(ROAVIK_FUZZ)
  # See datapoint/CMakeLists.txt: RapidJSON 1.1's stack trips clang's pointer-overflow check.
  target_compile_options(point_json_fuzzer PRIVATE -fno-sanitize=pointer-overflow)
endif()
