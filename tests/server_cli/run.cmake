# Runs roavik-hub with ARGS (a ;-list) and the settings ENVS (a ;-list of NAME=VALUE, may be
# empty), masks the date and time of log lines and the program path, and compares standard error
# with GOLDEN; standard output must stay empty and the exit status must be STATUS.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=ROAVIK_GEOCODER_URL --unset=ROAVIK_GEOCODER_KEY
          ${ENVS} ${PROG} ${ARGS}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 30)
string(REGEX REPLACE "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] "
       "YYYY/MM/DD HH:MM:SS " err "${err}")
string(REPLACE "${PROG}" "roavik-hub" err "${err}")
file(READ ${GOLDEN} want)
set(failed FALSE)
if(NOT status STREQUAL STATUS)
  message(SEND_ERROR "exit status ${status}, want ${STATUS}")
  set(failed TRUE)
endif()
if(NOT out STREQUAL "")
  message(SEND_ERROR "standard output not empty:\n${out}")
endif()
if(NOT err STREQUAL want)
  message(SEND_ERROR "standard error differs from ${GOLDEN}:\n--- got\n${err}--- want\n${want}")
endif()
