# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads
# flavour), against the static libraries that scripts/build-windows-deps.sh
# leaves in its cache (refused when any file differs from its manifest):
#
#   scripts/build-windows-deps.sh
#   cmake -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake
#
# The cache is found the way the script finds it: $GLITCHPOST_DEPS_CACHE, else
# ${XDG_CACHE_HOME:-$HOME/.cache}/glitchpost/windows-deps; its `current` link
# names the newest prefix.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT "$ENV{GLITCHPOST_DEPS_CACHE}" STREQUAL "")
  set(_glitchpost_deps_cache "$ENV{GLITCHPOST_DEPS_CACHE}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_glitchpost_deps_cache "$ENV{XDG_CACHE_HOME}/glitchpost/windows-deps")
else()
  set(_glitchpost_deps_cache "$ENV{HOME}/.cache/glitchpost/windows-deps")
endif()
# GLITCHPOST_WINDOWS_DEPS_PREFIX (a cache setting, or the environment) names
# the prefix directly: scripts/test.sh passes the one the script just printed.
# Otherwise `current` is resolved once, so that a later run of the script
# (which moves `current`) cannot change the libraries under a configured tree.
if(NOT "$ENV{GLITCHPOST_WINDOWS_DEPS_PREFIX}" STREQUAL "" AND NOT GLITCHPOST_WINDOWS_DEPS_PREFIX)
  set(GLITCHPOST_WINDOWS_DEPS_PREFIX "$ENV{GLITCHPOST_WINDOWS_DEPS_PREFIX}")
endif()
if(NOT GLITCHPOST_WINDOWS_DEPS_PREFIX)
  file(REAL_PATH "${_glitchpost_deps_cache}/current" _glitchpost_current)
  set(GLITCHPOST_WINDOWS_DEPS_PREFIX "${_glitchpost_current}" CACHE PATH
      "Prefix of the Windows dependencies (from scripts/build-windows-deps.sh)")
endif()
if(NOT EXISTS "${GLITCHPOST_WINDOWS_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR
    "No Windows dependencies at ${GLITCHPOST_WINDOWS_DEPS_PREFIX}: "
    "run scripts/build-windows-deps.sh first (same GLITCHPOST_DEPS_CACHE).")
endif()
# Only what the dependency build installed, byte for byte: the cache lies
# outside the checkout, where anything may have changed it since. Checked once
# per configure (try_compile projects read this file again; they see the same
# prefix).
get_property(_glitchpost_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
get_property(_glitchpost_checked GLOBAL PROPERTY _GLITCHPOST_DEPS_PREFIX_CHECKED)
if(NOT _glitchpost_in_try_compile AND NOT _glitchpost_checked STREQUAL GLITCHPOST_WINDOWS_DEPS_PREFIX)
  execute_process(
    COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows_deps"
            verify "${GLITCHPOST_WINDOWS_DEPS_PREFIX}"
    RESULT_VARIABLE _glitchpost_verified ERROR_VARIABLE _glitchpost_verify_error)
  if(NOT _glitchpost_verified EQUAL 0)
    string(STRIP "${_glitchpost_verify_error}" _glitchpost_verify_error)
    message(FATAL_ERROR "${_glitchpost_verify_error}")
  endif()
  set_property(GLOBAL PROPERTY _GLITCHPOST_DEPS_PREFIX_CHECKED "${GLITCHPOST_WINDOWS_DEPS_PREFIX}")
endif()
# try_compile projects read this file again: they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GLITCHPOST_WINDOWS_DEPS_PREFIX)

# A tree configured against another prefix forgets what it found there.
if(DEFINED CACHE{_GLITCHPOST_DEPS_PREFIX_USED}
   AND NOT "$CACHE{_GLITCHPOST_DEPS_PREFIX_USED}" STREQUAL "${GLITCHPOST_WINDOWS_DEPS_PREFIX}")
  get_property(_glitchpost_cached DIRECTORY PROPERTY CACHE_VARIABLES)
  foreach(_v IN LISTS _glitchpost_cached)
    if(_v MATCHES "^(OPENSSL_|LIB_EAY|SSL_EAY|CURL_|PC_CURL|NGHTTP2_|pkgcfg_lib_|__pkg_config|Boost_|BOOST_|_Boost)")
      unset(${_v} CACHE)
    endif()
  endforeach()
endif()
set(_GLITCHPOST_DEPS_PREFIX_USED "${GLITCHPOST_WINDOWS_DEPS_PREFIX}" CACHE INTERNAL "")

# Libraries, headers and packages come only from the prefix and mingw-w64's
# sysroot; programs (code generators, test tools) are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${GLITCHPOST_WINDOWS_DEPS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (FindCURL consults it) must describe the Windows libraries, never
# the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${GLITCHPOST_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(OPENSSL_ROOT_DIR "${GLITCHPOST_WINDOWS_DEPS_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CURL_NO_CURL_CMAKE ON)

# The prefix holds Boost's headers from the same verified source as its
# libraries; /usr/include (the build machine's Boost) is never searched.
set(BOOST_ROOT "${GLITCHPOST_WINDOWS_DEPS_PREFIX}")
set(Boost_NO_BOOST_CMAKE ON)
# FindBoost of CMake 3.25 knows the components' dependencies up to 1.80; in
# 1.81 Boost.Filesystem's and Boost.System's are what they were.
set(Boost_NO_WARN_NEW_VERSIONS ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(Boost_USE_STATIC_LIBS ON)
