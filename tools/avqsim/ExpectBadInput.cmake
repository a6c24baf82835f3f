# ctest helper: avqsim refuses a bad input file with exit code 2 and one line naming the file
# and the JSON path, before anything runs (nothing on stdout).
execute_process(COMMAND ${AVQSIM} ${OPTION} ${FILE} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
string(STRIP "${err}" line)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "exit code ${rc}, expected 2: ${err}")
endif()
if(NOT out STREQUAL "" OR line MATCHES "\n" OR NOT line STREQUAL "avqsim: ${FILE}: ${EXPECTED}")
  message(FATAL_ERROR "unexpected output: [${out}] [${line}]")
endif()
