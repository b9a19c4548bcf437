# Runs `roavik-hub ARGS` in a fresh WORKDIR prepared with the files named in SETUP
# (NAME=SOURCE items joined by |, an empty SOURCE writing OLD_TEXT), masks the date and time of log
# lines, compares standard error with GOLDEN, demands an empty standard output and exit status
# STATUS; then compares each CHECK (NAME=EXPECTED_FILE items joined by |, an empty EXPECTED_FILE
# meaning OLD_TEXT) and demands that no temporary address file is left anywhere in WORKDIR.
string(REPLACE "|" ";" SETUP "${SETUP}")
string(REPLACE "|" ";" CHECK "${CHECK}")
set(OLD_TEXT "[{\"lat\":5,\"lon\":5,\"label\":\"old\"}]\n")
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
foreach(item ${SETUP})
  string(REPLACE "=" ";" parts "${item}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  if(n GREATER 1)
    list(GET parts 1 source)
    file(COPY_FILE ${source} ${WORKDIR}/${name})
  else()
    file(WRITE ${WORKDIR}/${name} "${OLD_TEXT}")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=ROAVIK_GEOCODER_URL --unset=ROAVIK_GEOCODER_KEY
          ${ENV} ${PROG} ${ARGS}
  WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 60)
string(REGEX REPLACE "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] "
       "YYYY/MM/DD HH:MM:SS " err "${err}")
file(READ ${GOLDEN} want)
if(NOT status STREQUAL STATUS)
  message(SEND_ERROR "exit status ${status}, want ${STATUS}")
endif()
if(NOT out STREQUAL "")
  message(SEND_ERROR "standard output not empty:\n${out}")
endif()
if(NOT err STREQUAL want)
  message(SEND_ERROR "standard error differs from ${GOLDEN}:\n--- got\n${err}--- want\n${want}")
endif()
foreach(item ${CHECK})
  string(REPLACE "=" ";" parts "${item}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  if(n GREATER 1)
    list(GET parts 1 expected)
    file(READ ${expected} expectedText)
  else()
    set(expectedText "${OLD_TEXT}")
  endif()
  if(NOT EXISTS ${WORKDIR}/${name})
    message(SEND_ERROR "${name} is missing")
    continue()
  endif()
  file(READ ${WORKDIR}/${name} got)
  if(NOT got STREQUAL expectedText)
    message(SEND_ERROR "${name} differs:\n--- got\n${got}--- want\n${expectedText}")
  endif()
endforeach()
file(GLOB_RECURSE leftovers LIST_DIRECTORIES false ${WORKDIR}/.addresses-* ${WORKDIR}/*/.addresses-*)
if(leftovers)
  message(SEND_ERROR "temporary files left behind: ${leftovers}")
endif()
