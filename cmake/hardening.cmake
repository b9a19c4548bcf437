# The flags Debian builds its packages with, as dpkg-buildflags gives them (bindnow included, so
# the programs get full RELRO): only the hardening part, so the presets keep their own -O and -g.
if(ROAVIK_HARDENING)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "ROAVIK_HARDENING needs dpkg-buildflags (package dpkg-dev); "
                        "install it or configure with -DROAVIK_HARDENING=OFF")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(f ${flags})
      if(kind STREQUAL LDFLAGS)
        add_link_options(${f})
      elseif(f MATCHES "^-D_FORTIFY_SOURCE|^-fstack-|^-fcf-protection|^-Wformat|^-Werror=format")
        add_compile_options(${f})
      endif()
    endforeach()
  endforeach()
endif()
