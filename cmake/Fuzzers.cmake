# libFuzzer targets (clang): the form encoding, the version and release file
# rules, the stand-in registry reader, and the whole program run against its
# documented rules with a fake transfer. Each also runs as a CTest test for
# GLITCHPOST_FUZZ_SECONDS, starting from the seed corpus in tests/fuzz/<name>/
# (its source: tests/fuzz/<name>.cpp).

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzzers need clang (the fuzz preset selects it)")
endif()
set(GLITCHPOST_FUZZ_SECONDS 30 CACHE STRING "How long CTest runs each fuzzer")

# Coverage feedback from everything the fuzzers reach, not only from their own
# sources; libFuzzer itself is linked into the fuzz targets alone.
target_compile_options(glitchpost_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
target_link_options(glitchpost_sanitizers INTERFACE -fsanitize=fuzzer-no-link)

# Further arguments are sources of that target alone.
function(glitchpost_fuzzer name source)
  add_executable(${name} ${source} tests/support/temp_tree.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE glitchpost_core glitchpost_warnings)
  target_include_directories(${name} PRIVATE tests)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work "${PROJECT_BINARY_DIR}/fuzz/${name}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${GLITCHPOST_FUZZ_SECONDS} -timeout=20
            -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=${work}/
            ${work}/corpus "${PROJECT_SOURCE_DIR}/tests/fuzz/${name}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  file(MAKE_DIRECTORY "${work}/corpus")
endfunction()

glitchpost_fuzzer(feedback_form_fuzzer tests/fuzz/feedback_form_fuzzer.cpp)
glitchpost_fuzzer(product_version_fuzzer tests/fuzz/product_version_fuzzer.cpp)
if(NOT WIN32)
  glitchpost_fuzzer(registry_fuzzer tests/fuzz/registry_fuzzer.cpp)
  # The fake's curl_easy_* definitions come before libcurl's in the link, so
  # they replace the ones the transport calls; the escaping stays libcurl's.
  glitchpost_fuzzer(whole_program_fuzzer tests/fuzz/whole_program_fuzzer.cpp
                    tests/support/fake_curl.cpp)
endif()
