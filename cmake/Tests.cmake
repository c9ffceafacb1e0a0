# Unit tests (GoogleTest, beside the code they test) and the end-to-end tests
# (pytest, run against the built program).

# What the program relies on from each Win32 and C runtime call: one text of
# rows, built against the stand-in here and against Windows itself for the
# .exe, so that the native suite's word holds for the .exe as far as the rows
# reach. Each platform sets its machines up through its own means.
set(glitchpost_contract_sources win32_stand_in/contract/contract_test.cpp)
if(WIN32)
  list(APPEND glitchpost_contract_sources win32_stand_in/contract/contract_fixture_win32.cpp)
else()
  list(APPEND glitchpost_contract_sources win32_stand_in/contract/contract_fixture_posix.cpp)
endif()

# The other unit tests set up machines through the Win32 stand-in, so they
# are native only; the Windows build is proven by the contract rows and the
# end-to-end tests.
if(NOT WIN32)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(glitchpost_tests
    src/run/command_line_test.cpp
    src/run/report_text_test.cpp
    src/run/run_glitchpost_test.cpp
    src/identity/registry_test.cpp
    src/identity/product_version_test.cpp
    src/identity/os_info_test.cpp
    src/submit/throttle_test.cpp
    src/submit/feedback_form_test.cpp
    src/submit/transport_test.cpp
    src/testing/temp_tree.cpp
    win32_stand_in/stand_in_test.cpp
    ${glitchpost_contract_sources}
  )
  target_include_directories(glitchpost_tests PRIVATE win32_stand_in)
  target_compile_definitions(glitchpost_tests
                             PRIVATE GLITCHPOST_FEEDBACK_CA_FILE="${glitchpost_ca}")
  target_link_libraries(glitchpost_tests
                        PRIVATE glitchpost_core glitchpost_warnings GTest::gtest_main)
  gtest_discover_tests(glitchpost_tests DISCOVERY_TIMEOUT 60)
endif()

if(WIN32)
  # GoogleTest from Debian's sources, cross-built with the program.
  set(GLITCHPOST_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH
      "GoogleTest's sources, built for the Windows contract tests")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${GLITCHPOST_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  add_executable(glitchpost_contract_tests ${glitchpost_contract_sources})
  target_link_libraries(glitchpost_contract_tests
                        PRIVATE gtest_main glitchpost_platform Boost::filesystem Boost::headers
                                glitchpost_warnings advapi32 bcrypt)
  # A Wine prefix of its own, inside the build tree, made on the first run.
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/wine")
  add_test(NAME contract_windows
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PROJECT_BINARY_DIR}/wine/contract
            WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= --unset=DISPLAY
            /usr/lib/wine/wine64 $<TARGET_FILE:glitchpost_contract_tests>)
  set_tests_properties(contract_windows PROPERTIES TIMEOUT 300 LABELS contract)
endif()

if(NOT GLITCHPOST_E2E_TESTS)
  message(STATUS "End-to-end tests not registered: GLITCHPOST_E2E_TESTS is OFF")
  return()
endif()
find_program(GLITCHPOST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT GLITCHPOST_PYTHON)
  message(FATAL_ERROR "/usr/bin/python3 (with python3-pytest) is needed for the end-to-end "
                      "tests; configure with -DGLITCHPOST_E2E_TESTS=OFF for the unit tests alone")
endif()
# pytest makes each test's --basetemp without its parents: the parent must
# exist before tests that run side by side look for it.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/pytest")
# The local feedback service proves itself with Python's and curl's clients.
if(NOT WIN32)
  add_test(NAME service_selftest
    COMMAND ${GLITCHPOST_PYTHON} -m pytest -p no:cacheprovider -q tests/service
            --basetemp=${PROJECT_BINARY_DIR}/pytest/service
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  set_tests_properties(service_selftest PROPERTIES TIMEOUT 300 LABELS service)
  # The Windows dependency build's decisions and its prefix check, offline.
  add_test(NAME deps_builder
    COMMAND ${GLITCHPOST_PYTHON} -m pytest -p no:cacheprovider -q tests/deps
            --basetemp=${PROJECT_BINARY_DIR}/pytest/deps
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  set_tests_properties(deps_builder PROPERTIES TIMEOUT 120 LABELS deps)
endif()

set(GLITCHPOST_E2E_TARGET "native" CACHE STRING "Where the end-to-end tests run the program")
if(GLITCHPOST_FEEDBACK_CA_KEY STREQUAL "")
  message(STATUS "End-to-end tests not registered: GLITCHPOST_FEEDBACK_CA_KEY is not set")
  return()
endif()
# Leaves a mark when it is loaded: what an OpenSSL configuration from the
# environment would load into the program.
add_library(glitchpost_test_marker MODULE tests/e2e/fixtures/config_marker.cpp)
set_target_properties(glitchpost_test_marker PROPERTIES PREFIX "")
target_link_libraries(glitchpost_test_marker PRIVATE glitchpost_warnings)
if(WIN32)
  target_link_options(glitchpost_test_marker PRIVATE -static-libgcc -static-libstdc++)
endif()

function(glitchpost_e2e_test name file)
  add_test(NAME e2e_${name}
    COMMAND ${GLITCHPOST_PYTHON} -m pytest -p no:cacheprovider -q "${file}" ${ARGN}
            --basetemp=${PROJECT_BINARY_DIR}/pytest/${name}
            --glitchpost=$<TARGET_FILE:glitchpost>
            --target=${GLITCHPOST_E2E_TARGET}
            --feedback-url=${glitchpost_url}
            --feedback-ca=${glitchpost_ca}
            --feedback-ca-key=${GLITCHPOST_FEEDBACK_CA_KEY}
            --marker-module=$<TARGET_FILE:glitchpost_test_marker>
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 600 LABELS e2e)
endfunction()

file(GLOB glitchpost_e2e_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/e2e/test_*.py")
# The file whose rows each wait out a time-out: one CTest test per row, so that
# the waits run side by side instead of one after the other.
set(glitchpost_e2e_by_row timeouts)
foreach(file IN LISTS glitchpost_e2e_files)
  get_filename_component(name "${file}" NAME_WE)
  string(REGEX REPLACE "^test_" "" name "${name}")
  # What exists on Windows alone: elsewhere every row of it would be skipped,
  # and CTest would count the file as passed.
  if(name STREQUAL "windows" AND NOT GLITCHPOST_E2E_TARGET STREQUAL "windows")
    continue()
  endif()
  if(name IN_LIST glitchpost_e2e_by_row)
    glitchpost_e2e_test(${name}_connect "${file}" -k "connect")
    glitchpost_e2e_test(${name}_http1 "${file}" -k "HTTP/1.1")
    glitchpost_e2e_test(${name}_http2 "${file}" -k "HTTP/2")
  else()
    glitchpost_e2e_test(${name} "${file}")
  endif()
endforeach()

if(GLITCHPOST_E2E_TARGET STREQUAL "windows")
  # Each Wine file keeps about a core busy (the program and its wineserver),
  # and each release test a build: one such test per core at most runs at
  # once, however many jobs CTest is given, so that the time bounds of single
  # runs hold on a machine of 2 cores too. The files that only wait out a
  # time-out take no core. The cores are counted as `nproc` counts them, so a
  # run pinned with taskset is configured under the same pinning;
  # scripts/test.sh does both.
  execute_process(COMMAND nproc OUTPUT_VARIABLE glitchpost_cores
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE glitchpost_nproc_failed)
  if(glitchpost_nproc_failed OR NOT glitchpost_cores MATCHES "^[1-9][0-9]*$")
    cmake_host_system_information(RESULT glitchpost_cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  # The windows test preset names this file (resourceSpecFile).
  file(WRITE "${PROJECT_BINARY_DIR}/cores.json"
       "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"cores\": "
       "[{\"id\": \"0\", \"slots\": ${glitchpost_cores}}]}]}\n")
  set(glitchpost_waiting_tests e2e_timeouts_connect e2e_timeouts_http1 e2e_timeouts_http2)
  # Under Wine the largest reports of e2e_bad_input keep the program and the
  # wineserver busy at once for a good part of the 60 s bound of the send:
  # that file takes two cores, where there are two.
  if(glitchpost_cores GREATER_EQUAL 2)
    set(glitchpost_heavy_slots 2)
  else()
    set(glitchpost_heavy_slots 1)
  endif()
  function(glitchpost_fit_tests_to_cores)
    get_property(tests DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY TESTS)
    foreach(test IN LISTS tests)
      if(test STREQUAL "e2e_bad_input")
        set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "cores:${glitchpost_heavy_slots}")
      elseif(test MATCHES "^(e2e|release)_" AND NOT test IN_LIST glitchpost_waiting_tests)
        set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "cores:1")
      endif()
    endforeach()
  endfunction()
  # The release tests are registered after this file.
  cmake_language(DEFER CALL glitchpost_fit_tests_to_cores)

endif()
