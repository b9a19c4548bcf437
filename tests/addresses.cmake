# Local addresses: golden CLI tests of the import mode, the oracle check of real extracts,
# scripts/prepare-addresses on local files, and the location document with an index.
if(BUILD_TESTING)
  set(ROAVIK_OSM ${PROJECT_SOURCE_DIR}/testdata/osm)
  set(ROAVIK_ADDR_CLI ${CMAKE_CURRENT_SOURCE_DIR}/addresses_cli)

  # name status golden SETUP CHECK ARGS...
  function(roavik_import_cli name status golden setup check)
    add_test(NAME addresses_cli_${name}
             COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:roavik-hub> "-DARGS=${ARGN}"
                     "-DSETUP=${setup}" "-DCHECK=${check}" -DSTATUS=${status}
                     -DGOLDEN=${ROAVIK_ADDR_CLI}/${golden}
                     -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/addresses_cli/${name}
                     -P ${ROAVIK_ADDR_CLI}/run.cmake)
    set_tests_properties(addresses_cli_${name} PROPERTIES LABELS cli)
  endfunction()

  # Directories are made; the file is replaced; a geocoder setting plays no part.
  roavik_import_cli(oakland 0 saved_oakland.txt "in.osm=${ROAVIK_OSM}/west-oakland-ca.osm"
                    "data/sub/out.json=${ROAVIK_ADDR_CLI}/west-oakland.json"
                    -import-osm in.osm -addresses data/sub/out.json)
  roavik_import_cli(replaces 0 saved_nominatim.txt
                    "in.osm=${ROAVIK_OSM}/nominatim-additional_api_test.data.osm|out.json"
                    "out.json=${ROAVIK_ADDR_CLI}/nominatim.json"
                    -geocoder http://127.0.0.1:9/ -import-osm in.osm -addresses out.json)
  roavik_import_cli(default_path 0 saved_default.txt "in.osm=${ROAVIK_OSM}/west-oakland-ca.osm"
                    "data/mississippi-addresses.json=${ROAVIK_ADDR_CLI}/west-oakland.json"
                    --import-osm=in.osm)
  # Failures: fatal line, status 1, the old file untouched, nothing left behind.
  roavik_import_cli(missing_input 1 missing_input.txt "out.json" "out.json"
                    -import-osm missing.osm -addresses out.json)
  roavik_import_cli(no_addresses 1 no_addresses.txt
                    "in.osm=${ROAVIK_OSM}/osm-testdata/misc/64bit_ids.osm|out.json" "out.json"
                    -import-osm in.osm -addresses out.json)
  roavik_import_cli(entity 1 entity.txt
                    "in.osm=${ROAVIK_OSM}/osm-testdata/xml/data/110-entity_declaration/data.osm|out.json"
                    "out.json" -import-osm in.osm -addresses out.json)
  roavik_import_cli(truncated 1 truncated.txt
                    "in.osm=${ROAVIK_OSM}/osm-testdata/xml/data/105-incomplete_xml_file/data.osm|out.json"
                    "out.json" -import-osm in.osm -addresses out.json)
  roavik_import_cli(gzip 1 gzip.txt
                    "in.osm=${ROAVIK_OSM}/osm-testdata/xml/data/120-correct_gzip_file_without_data/data.osm.gz|out.json"
                    "out.json" -import-osm in.osm -addresses out.json)
  # Serving from an OSM file where the address file belongs says what the file is.
  roavik_import_cli(serve_osm_input 1 serve_osm_input.txt
                    "in.osm=${ROAVIK_OSM}/west-oakland-ca.osm" "in.osm=${ROAVIK_OSM}/west-oakland-ca.osm"
                    -addresses in.osm -ingest 127.0.0.1:0 -http 127.0.0.1:0)
  roavik_import_cli(output_is_directory 1 output_is_directory.txt
                    "in.osm=${ROAVIK_OSM}/west-oakland-ca.osm|out.json/keep" "out.json/keep"
                    -import-osm in.osm -addresses out.json)

  add_test(NAME addresses_oracle
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/addresses_oracle.py
                   $<TARGET_FILE:roavik-hub> ${ROAVIK_OSM})
  set_tests_properties(addresses_oracle PROPERTIES LABELS cli TIMEOUT 120)
endif()

if(BUILD_TESTING)
  add_test(NAME addresses_prepare
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/addresses_prepare.sh $<TARGET_FILE:roavik-hub>
                   ${PROJECT_SOURCE_DIR}/scripts/prepare-addresses ${PROJECT_SOURCE_DIR}/testdata/osm
                   ${CMAKE_CURRENT_BINARY_DIR}/addresses_prepare)
  set_tests_properties(addresses_prepare PROPERTIES LABELS cli TIMEOUT 120)
endif()

if(BUILD_TESTING)
  add_executable(addresses_hub_test addresses_hub_test.cpp)
  target_link_libraries(addresses_hub_test PRIVATE roavik_test_net datapoint roavik_geo
                        GTest::gtest GTest::gtest_main roavik_warnings)
  target_compile_definitions(addresses_hub_test PRIVATE ROAVIK_HUB="$<TARGET_FILE:roavik-hub>"
                             ROAVIK_OSM_TESTDATA="${PROJECT_SOURCE_DIR}/testdata/osm")
  add_dependencies(addresses_hub_test roavik-hub)
  gtest_discover_tests(addresses_hub_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS loopback TIMEOUT 120)
endif()

if(BUILD_TESTING)
  # PBF and compressed input against the XML import of the same data, via osmium round trips.
  add_test(NAME addresses_input
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/addresses_input.sh $<TARGET_FILE:roavik-hub>
                   ${PROJECT_SOURCE_DIR}/testdata/osm)
  set_tests_properties(addresses_input PROPERTIES LABELS cli TIMEOUT 300)
endif()
