# A native release build carries the C++ runtime and Boost inside the
# executable. Each shared library is one more object for the dynamic loader
# to find, map and relocate before main runs, and on a small report that
# start-up is most of the run. libcurl and OpenSSL stay shared: curl's own
# tool loads them too, and they receive Debian's security updates.
#
# Every target links glitchpost_runtime through glitchpost_core, so the
# choice reaches our own targets only, never a project that includes us.
add_library(glitchpost_runtime INTERFACE)
if(NOT WIN32)
  # The sanitizers' runtimes expect the shared C++ runtime: a sanitized
  # build (the asan and fuzz presets) links it shared by default.
  set(glitchpost_static_runtime_default OFF)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
     AND GLITCHPOST_SANITIZE STREQUAL "")
    set(glitchpost_static_runtime_default ON)
  endif()
  option(GLITCHPOST_STATIC_RUNTIME
         "Link libstdc++, libgcc and Boost statically (native builds)"
         ${glitchpost_static_runtime_default})
  if(GLITCHPOST_STATIC_RUNTIME)
    set(Boost_USE_STATIC_LIBS ON)
    target_link_options(glitchpost_runtime INTERFACE -static-libstdc++ -static-libgcc)
  endif()
endif()
