# cmake -DTOOL=path/to/talvo -DOUT=file -P write-exports.cmake
execute_process(COMMAND ${TOOL} --json exports OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "talvo --json exports failed: ${rc}")
endif()
