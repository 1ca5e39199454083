# Installs the Python package (cmake --install; included by the install
# code of python/CMakeLists.txt with TLV_PYTHON3, TLV_PYTHON_DIR and
# TLV_PYTHON_SOURCE set).  Chooses the folder under the prefix where the
# prefix's Python looks, installs the package's files there, and says where
# it put them.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(reads TRUE)
if(TLV_PYTHON_DIR)
  set(dir "${TLV_PYTHON_DIR}")
elseif(prefix STREQUAL "/usr")
  set(dir "lib/python3/dist-packages")
else()
  # The prefix's own Python (a virtual environment), else the system's: the
  # first of its site folders that lies under the prefix.
  set(dir "")
  foreach(py "${prefix}/bin/python3" "${TLV_PYTHON3}")
    if(dir STREQUAL "" AND EXISTS "${py}")
      execute_process(
        COMMAND "${py}" -c "import os, site, sys\nprefix = os.path.realpath(sys.argv[1])\nfor d in site.getsitepackages():\n    if d.startswith(prefix + os.sep):\n        print(os.path.relpath(d, prefix)); break" "${prefix}"
        OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endforeach()
  if(dir STREQUAL "")
    set(dir "lib/python3/dist-packages")
    set(reads FALSE)
  endif()
endif()
file(GLOB files "${TLV_PYTHON_SOURCE}/*.py")
list(APPEND files "${TLV_PYTHON_SOURCE}/_exports.json" "${TLV_PYTHON_SOURCE}/py.typed")
file(INSTALL DESTINATION "${prefix}/${dir}/talvo" TYPE FILE FILES ${files})
if(reads)
  message(STATUS "Python package: ${prefix}/${dir}/talvo")
else()
  message(STATUS "Python package: ${prefix}/${dir}/talvo; no Python here reads that folder: "
                 "set PYTHONPATH=${prefix}/${dir} to import it")
endif()
