# The Windows side of the end-to-end tests (included by cmake/win32.cmake):
# the scenario program as a 32-bit Windows executable beside the DLL.  It
# loads tlv32225.dll with LoadLibraryA and finds every export by its plain
# name; scripts/e2e-wine runs it under Wine.
add_executable(tlv_e2e_scenario ${CMAKE_SOURCE_DIR}/tests/e2e/scenario.cpp)
target_include_directories(tlv_e2e_scenario PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(tlv_e2e_scenario PRIVATE tlv_warnings)
target_link_options(tlv_e2e_scenario PRIVATE ${TLV_WIN32_STATIC_RUNTIME})
set_target_properties(tlv_e2e_scenario PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TLV_WIN32_BIN})
add_dependencies(tlv_e2e_scenario tlv32225)

# The switch libraries' rules, the version resource, and a DLL without its
# switch libraries (tests/e2e/switch_test.cpp).
add_executable(tlv_e2e_switch ${CMAKE_SOURCE_DIR}/tests/e2e/switch_test.cpp)
target_include_directories(tlv_e2e_switch PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/switch/win32)
target_link_libraries(tlv_e2e_switch PRIVATE tlv_warnings version)
target_link_options(tlv_e2e_switch PRIVATE ${TLV_WIN32_STATIC_RUNTIME})
set_target_properties(tlv_e2e_switch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TLV_WIN32_BIN})
add_dependencies(tlv_e2e_switch tlv32225)

# The application side of the conformance tests under Wine
# (tests/e2e/conformance_agent.cpp, driven by test_e2e_conformance).
add_executable(tlv_conformance_agent ${CMAKE_SOURCE_DIR}/tests/e2e/conformance_agent.cpp)
target_include_directories(tlv_conformance_agent PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(tlv_conformance_agent PRIVATE tlv_warnings)
target_link_options(tlv_conformance_agent PRIVATE ${TLV_WIN32_STATIC_RUNTIME})
set_target_properties(tlv_conformance_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TLV_WIN32_BIN})
add_dependencies(tlv_conformance_agent tlv32225)

# Threads against the DLL under Wine (tests/e2e/stress.cpp, run by
# tests/e2e/wine-stress.sh).
add_executable(tlv_e2e_stress ${CMAKE_SOURCE_DIR}/tests/e2e/stress.cpp)
target_include_directories(tlv_e2e_stress PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(tlv_e2e_stress PRIVATE tlv_warnings)
target_link_options(tlv_e2e_stress PRIVATE ${TLV_WIN32_STATIC_RUNTIME})
set_target_properties(tlv_e2e_stress PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TLV_WIN32_BIN})
add_dependencies(tlv_e2e_stress tlv32225)

# A model program in C behind talvo-box.exe --instrument
# (tests/e2e/wine-instrument.sh).
add_executable(tlv_instrument_model ${CMAKE_SOURCE_DIR}/tests/e2e/instrument_model.c)
target_compile_options(tlv_instrument_model PRIVATE -Wall -Wextra $<$<BOOL:${TLV_WERROR}>:-Werror>)
target_link_options(tlv_instrument_model PRIVATE ${TLV_WIN32_STATIC_RUNTIME})
set_target_properties(tlv_instrument_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TLV_WIN32_BIN})
