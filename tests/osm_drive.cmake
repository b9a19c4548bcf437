# scripts/osm-drive: the demo's drive along the bundled Queens Village streets, as NMEA checked
# on its own and as a real gpsd reports it.
if(BUILD_TESTING)
  set(ROAVIK_DRIVE_OSM ${PROJECT_SOURCE_DIR}/testdata/osm/queens-village-ny-small.osm)

  add_test(NAME osm_drive
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/osm_drive_test.py
                   ${PROJECT_SOURCE_DIR}/scripts/osm-drive ${ROAVIK_DRIVE_OSM}
                   ${CMAKE_CURRENT_BINARY_DIR}/osm_drive)
  set_tests_properties(osm_drive PROPERTIES LABELS cli TIMEOUT 120)

  # gpsd's port is fixed, so the replay runs in a network namespace of its own (root only).
  add_test(NAME osm_drive_gpsd
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/gpsd_netns.sh /usr/bin/python3
                   ${CMAKE_CURRENT_SOURCE_DIR}/osm_drive_gpsd_test.py
                   ${PROJECT_SOURCE_DIR}/scripts/osm-drive ${ROAVIK_DRIVE_OSM}
                   ${CMAKE_CURRENT_BINARY_DIR}/osm_drive_gpsd)
  set_tests_properties(osm_drive_gpsd PROPERTIES LABELS gpsd TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

# The demo's live replay: its schedule over hours of passes, then 20 s through a real gpsd on a
# port of the test's own.
if(BUILD_TESTING)
  add_test(NAME demo_live_replay
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/nmea_feed_test.py
                   ${CMAKE_CURRENT_SOURCE_DIR}/nmea_feed.py
                   ${PROJECT_SOURCE_DIR}/testdata/nmea/genivi-20100411-Geko-Regensburg-drive.nmea
                   ${PROJECT_SOURCE_DIR}/testdata/nmea/genivi-20100403-Z205-Switzerland-short.nmea)
  set_tests_properties(demo_live_replay PROPERTIES LABELS gpsd TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
