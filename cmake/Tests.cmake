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
    src/submit/lock_file_test.cpp
    src/submit/throttle_test.cpp
    src/submit/feedback_form_test.cpp
    src/submit/transport_test.cpp
    tests/support/temp_tree.cpp
    win32_stand_in/stand_in_test.cpp
    ${glitchpost_contract_sources}
  )
  # tests/ for the fixtures (support/), the stand-in's folder for its seams
  # (stand_in_hooks.h), which the rows of the stand-in and the renewal drive.
  target_include_directories(glitchpost_tests PRIVATE tests win32_stand_in)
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
  # Debian's Wine makes its server's socket directory under TMPDIR and keeps
  # it for the prefix: beside the prefix, it goes with the build tree.
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/wine")
  add_test(NAME contract_windows
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PROJECT_BINARY_DIR}/wine/contract
            TMPDIR=${PROJECT_BINARY_DIR}/wine
            WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= --unset=DISPLAY
            /usr/lib/wine/wine64 $<TARGET_FILE:glitchpost_contract_tests>)
  set_tests_properties(contract_windows PROPERTIES TIMEOUT 300 LABELS contract)
endif()

set(GLITCHPOST_E2E_TARGET "native" CACHE STRING "Where the end-to-end tests run the program")
# pytest makes each test's --basetemp without its parents: the parent must
# exist before tests that run side by side look for it.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/pytest")

# Written for every Windows tree, whichever tests its settings register: a
# release configuration (no CA key, so no end-to-end tests) runs the release
# tests through the same preset.
if(WIN32)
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
  function(glitchpost_fit_tests_to_cores)
    get_property(tests DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY TESTS)
    foreach(test IN LISTS tests)
      list(FIND glitchpost_e2e_cores "${test}" at)
      if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET glitchpost_e2e_cores ${at} slots)
      elseif(test MATCHES "^release_")
        set(slots 1)
      else()
        set(slots 0)
      endif()
      # No test asks for more slots than there are.
      if(slots GREATER glitchpost_cores)
        set(slots ${glitchpost_cores})
      endif()
      if(slots GREATER 0)
        set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "cores:${slots}")
      endif()
    endforeach()
  endfunction()
  # The release tests are registered after this file, and the end-to-end
  # tests below, when their settings allow.
  cmake_language(DEFER CALL glitchpost_fit_tests_to_cores)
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
  # Starts a program without some of its standard handles, as a Windows
  # parent can (the rows of a missing standard stream).
  add_executable(glitchpost_test_no_handles tests/e2e/fixtures/no_handles.cpp)
  target_link_libraries(glitchpost_test_no_handles PRIVATE glitchpost_warnings)
  target_link_options(glitchpost_test_no_handles PRIVATE -static-libgcc -static-libstdc++)
  # Holds a file open with the sharing a row asks for (the rows of a lock
  # file that another program keeps open).
  add_executable(glitchpost_test_hold_open tests/e2e/fixtures/hold_open.cpp)
  target_link_libraries(glitchpost_test_hold_open PRIVATE glitchpost_warnings)
  target_link_options(glitchpost_test_hold_open PRIVATE -municode -static-libgcc -static-libstdc++)
  set(glitchpost_e2e_platform_options
      --no-handles-launcher=$<TARGET_FILE:glitchpost_test_no_handles>
      --hold-open=$<TARGET_FILE:glitchpost_test_hold_open>)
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
            ${glitchpost_e2e_platform_options}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 600 LABELS e2e)
endfunction()

# Every end-to-end test, one row each: its CTest name, its file, the pytest
# marker that selects its rows ("-": all of them), the targets it runs on
# ("all", or "windows" for what exists on Windows alone: elsewhere every row
# would be skipped, and CTest would count the file as passed), and the cores
# it keeps busy under Wine (0: it only waits out time-outs; the largest
# reports of bad_input keep the program and the wineserver busy at once).
# The rows of the time-out file each wait out a time-out: split by marker,
# they run side by side instead of one after the other.
set(glitchpost_e2e_tests
  #  name               file                          marker   targets  Wine cores
  bad_input            test_bad_input.py            -        all      2
  body                 test_body.py                 -        all      2
  command_line         test_command_line.py         -        all      1
  discovery_failures   test_discovery_failures.py   -        all      1
  faults               test_faults.py               -        all      1
  form                 test_form.py                 -        all      1
  identity             test_identity.py             -        all      1
  load                 test_load.py                 -        all      1
  proxy                test_proxy.py                -        all      1
  replay               test_replay.py               -        all      1
  report_text          test_report_text.py          -        all      1
  throttle             test_throttle.py             -        all      1
  timeouts_connect     test_timeouts.py             connect  all      0
  timeouts_http1       test_timeouts.py             http1    all      0
  timeouts_http2       test_timeouts.py             http2    all      0
  transport            test_transport.py            -        all      1
  trust                test_trust.py                -        all      1
  windows              test_windows.py              -        windows  1
)
set(glitchpost_e2e_cores "")
list(LENGTH glitchpost_e2e_tests glitchpost_e2e_cells)
math(EXPR glitchpost_e2e_last "${glitchpost_e2e_cells} - 1")
foreach(at RANGE 0 ${glitchpost_e2e_last} 5)
  math(EXPR at_file "${at} + 1")
  math(EXPR at_marker "${at} + 2")
  math(EXPR at_targets "${at} + 3")
  math(EXPR at_cores "${at} + 4")
  list(GET glitchpost_e2e_tests ${at} name)
  list(GET glitchpost_e2e_tests ${at_file} file)
  list(GET glitchpost_e2e_tests ${at_marker} marker)
  list(GET glitchpost_e2e_tests ${at_targets} targets)
  list(GET glitchpost_e2e_tests ${at_cores} cores)
  if(targets STREQUAL "windows" AND NOT GLITCHPOST_E2E_TARGET STREQUAL "windows")
    continue()
  endif()
  if(marker STREQUAL "-")
    glitchpost_e2e_test(${name} "tests/e2e/${file}")
  else()
    glitchpost_e2e_test(${name} "tests/e2e/${file}" -m "${marker}")
  endif()
  list(APPEND glitchpost_e2e_cores "e2e_${name}" ${cores})
endforeach()
# A file that no row names would never run.
file(GLOB glitchpost_e2e_files RELATIVE "${PROJECT_SOURCE_DIR}/tests/e2e" CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/tests/e2e/test_*.py")
foreach(file IN LISTS glitchpost_e2e_files)
  if(NOT file IN_LIST glitchpost_e2e_tests)
    message(FATAL_ERROR "tests/e2e/${file} has no row in glitchpost_e2e_tests (cmake/Tests.cmake)")
  endif()
endforeach()
