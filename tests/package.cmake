# The Debian packages: built by CPack, checked by lintian, installed into a minimal Debian 12
# root made by mmdebstrap (cached under the build tree, so only the first run fetches), and
# booted with systemd-nspawn where the machine allows it. Label: package.
if(BUILD_TESTING)
  set(pkg_script ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh)
  set(pkg_out ${CMAKE_BINARY_DIR}/package-test/debs)
  set(pkg_cache ${CMAKE_BINARY_DIR}/package-root)
  add_test(NAME package_debs COMMAND ${pkg_script} debs ${CMAKE_BINARY_DIR} ${pkg_out})
  add_test(NAME package_lintian COMMAND ${pkg_script} lintian ${pkg_out})
  add_test(NAME package_hardening COMMAND ${pkg_script} hardening ${pkg_out})
  add_test(NAME package_root COMMAND ${pkg_script} root ${pkg_cache})
  add_test(NAME package_install
           COMMAND ${pkg_script} install ${pkg_out} ${pkg_cache}
                   ${CMAKE_BINARY_DIR}/package-test/install ${PROJECT_SOURCE_DIR})
  add_test(NAME package_boot
           COMMAND ${pkg_script} boot ${pkg_out} ${pkg_cache} ${CMAKE_BINARY_DIR}/package-test/boot
                   ${PROJECT_SOURCE_DIR} $<TARGET_FILE:send_batch>)
  # The packages an upgrade starts from, built once from git history (at most 4 jobs).
  set(pkg_old ${CMAKE_BINARY_DIR}/old-799bfb6)
  add_test(NAME package_old_debs COMMAND ${pkg_script} olddebs ${PROJECT_SOURCE_DIR} ${pkg_old}
                                         ${OSMIUM_INCLUDE_DIR})
  add_test(NAME package_upgrade
           COMMAND ${pkg_script} upgrade ${pkg_out} ${pkg_cache}
                   ${CMAKE_BINARY_DIR}/package-test/upgrade ${PROJECT_SOURCE_DIR}
                   $<TARGET_FILE:send_batch> ${pkg_old}/debs)
  set_tests_properties(package_old_debs PROPERTIES FIXTURES_SETUP old_debs TIMEOUT 1200)
  set_tests_properties(package_upgrade PROPERTIES FIXTURES_REQUIRED "debs;debian_root;old_debs"
                       TIMEOUT 600)
  set_tests_properties(package_debs PROPERTIES FIXTURES_SETUP debs TIMEOUT 300)
  set_tests_properties(package_root PROPERTIES FIXTURES_SETUP debian_root TIMEOUT 1200)
  set_tests_properties(package_lintian package_hardening PROPERTIES FIXTURES_REQUIRED debs
                       TIMEOUT 300)
  set_tests_properties(package_install package_boot PROPERTIES
                       FIXTURES_REQUIRED "debs;debian_root" TIMEOUT 600)
  set_tests_properties(package_debs package_lintian package_hardening package_root
                       package_install package_boot package_old_debs package_upgrade
                       PROPERTIES LABELS package SKIP_RETURN_CODE 77)
endif()
