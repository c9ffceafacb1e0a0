# A native release build carries the C++ runtime and Boost inside the
# executable. Each shared library is one more object for the dynamic loader
# to find, map and relocate before main runs, and on a small report that
# start-up is most of the run. libcurl and OpenSSL stay shared: curl's own
# tool loads them too, and they receive Debian's security updates.
if(NOT WIN32)
  set(glitchpost_static_runtime_default OFF)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
     AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(glitchpost_static_runtime_default ON)
  endif()
  option(GLITCHPOST_STATIC_RUNTIME
         "Link libstdc++, libgcc and Boost statically (native builds)"
         ${glitchpost_static_runtime_default})
  if(GLITCHPOST_STATIC_RUNTIME)
    set(Boost_USE_STATIC_LIBS ON)
    add_link_options(-static-libstdc++ -static-libgcc)
  endif()
endif()
