# cmake -DTOOL=path/to/talvo -DOUT=file -P write-exports.cmake
# The file holds the list of the tool's --json object {"exports": [...], "ok": true}.
execute_process(COMMAND ${TOOL} --json exports OUTPUT_VARIABLE doc RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "talvo --json exports failed: ${rc}")
endif()
string(JSON list GET "${doc}" exports)
file(WRITE ${OUT} "${list}\n")
