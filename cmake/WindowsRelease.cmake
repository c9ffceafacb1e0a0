# What turns the Windows build into something a maker can ship: a version
# resource, a build that gives the same bytes for the same commit, the
# executable stripped with its symbols kept apart, and the `package` target
# that signs, writes the bill of materials, zips and checksums.

set(GLITCHPOST_COMPANY_NAME "glitchpost" CACHE STRING
    "CompanyName of the executable's version resource")
set(GLITCHPOST_PRODUCT_NAME "glitchpost" CACHE STRING
    "ProductName of the executable's version resource")
set(GLITCHPOST_FILE_DESCRIPTION "Error report sender" CACHE STRING
    "FileDescription of the executable's version resource")
set(GLITCHPOST_SIGNING_CERT "" CACHE FILEPATH
    "Authenticode certificate (PEM chain, or a PKCS#12 .p12/.pfx file); empty: unsigned")
set(GLITCHPOST_SIGNING_KEY "" CACHE FILEPATH
    "Private key of GLITCHPOST_SIGNING_CERT (PEM), or the same PKCS#12 file")
set(GLITCHPOST_SIGNING_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamping server for the signature (empty: none)")
# Who the end user is told signs the release: the package stops when the
# signing certificate is another one. Empty: taken from the certificate.
set(GLITCHPOST_SIGNER_SUBJECT "" CACHE STRING
    "Subject of the code-signing certificate, as Windows shows it (CN=..., O=..., C=...)")
set(GLITCHPOST_SIGNER_SHA256 "" CACHE STRING
    "SHA-256 thumbprint of the code-signing certificate (64 hex digits)")
# For a rebuild of a signed release only: its signature, attached instead of
# signing, gives the shipped bytes (scripts/rebuild_from_buildinfo.py).
set(GLITCHPOST_ATTACH_SIGNATURE "" CACHE FILEPATH
    "Rebuilds only: a signature extracted from the shipped glitchpost.exe, attached instead of signing")

# Debian's own interpreter: the first python3 on PATH may be another one.
find_program(GLITCHPOST_RELEASE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(GLITCHPOST_OBJCOPY NAMES ${CMAKE_CXX_COMPILER_TARGET}-objcopy x86_64-w64-mingw32-objcopy
             REQUIRED)

# --- version resource --------------------------------------------------------

# Text inside an RC string: quotes are doubled, backslashes escaped.
function(glitchpost_rc_string out setting)
  set(value "${${setting}}")
  if(value MATCHES "[\t\r\n]")
    message(FATAL_ERROR "${setting} must be one line without tabs")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
glitchpost_rc_string(glitchpost_company_name_rc GLITCHPOST_COMPANY_NAME)
glitchpost_rc_string(glitchpost_product_name_rc GLITCHPOST_PRODUCT_NAME)
glitchpost_rc_string(glitchpost_file_description_rc GLITCHPOST_FILE_DESCRIPTION)
set(glitchpost_version_binary
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
if(NOT "${PROJECT_VERSION_TWEAK}" STREQUAL "")
  set(glitchpost_version_binary
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
endif()
configure_file(resources/glitchpost_version.h.in
               "${CMAKE_BINARY_DIR}/generated/glitchpost_version.h" @ONLY)

# The manifest's assemblyIdentity names the same version as the version
# resource: the checked-in manifest is the template, its version replaced.
string(REPLACE "," "." glitchpost_version_dotted "${glitchpost_version_binary}")
file(READ resources/glitchpost.manifest glitchpost_manifest)
string(REGEX REPLACE "(<assemblyIdentity [^>]*version=\")[0-9.]+\"" "\\1${glitchpost_version_dotted}\""
       glitchpost_manifest_versioned "${glitchpost_manifest}")
if(glitchpost_manifest_versioned STREQUAL glitchpost_manifest
   AND NOT glitchpost_manifest MATCHES "<assemblyIdentity [^>]*version=\"${glitchpost_version_dotted}\"")
  message(FATAL_ERROR "resources/glitchpost.manifest: no assemblyIdentity version to set")
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/glitchpost.exe.manifest"
     CONTENT "${glitchpost_manifest_versioned}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/resources/glitchpost.manifest")

enable_language(RC)
target_sources(glitchpost PRIVATE resources/glitchpost.rc)
set_property(SOURCE resources/glitchpost.rc APPEND PROPERTY INCLUDE_DIRECTORIES
             "${CMAKE_BINARY_DIR}/generated")
set_property(SOURCE resources/glitchpost.rc APPEND PROPERTY OBJECT_DEPENDS
             "${CMAKE_BINARY_DIR}/generated/glitchpost.exe.manifest"
             "${CMAKE_BINARY_DIR}/generated/glitchpost_version.h")

# --- the same bytes for the same commit --------------------------------------

# No build-tree, checkout or dependency-prefix paths in the objects or their
# debug information: the include directories of every prefix land in
# .debug_line_str, and through the debug link's checksum in the executable
# too. The binary directory after the source directory, and the prefix after
# both: the last matching map wins, the binary directory may lie inside the
# source directory and the prefix inside either (a CI cache restored into the
# workspace), and a prefix's path must never depend on where it lies.
# Without trailing slashes,
# so that the compilation directory itself is mapped too. The prefix both as
# given and as resolved, since a path through a link is used as it is written.
# -g: the symbols go to glitchpost.exe.debug, for symbolising a crash of the
# reporter itself.
set(glitchpost_prefix_maps -ffile-prefix-map=${GLITCHPOST_WINDOWS_DEPS_PREFIX}=deps)
file(REAL_PATH "${GLITCHPOST_WINDOWS_DEPS_PREFIX}" glitchpost_deps_prefix_real)
if(NOT glitchpost_deps_prefix_real STREQUAL GLITCHPOST_WINDOWS_DEPS_PREFIX)
  list(APPEND glitchpost_prefix_maps -ffile-prefix-map=${glitchpost_deps_prefix_real}=deps)
endif()
foreach(target IN ITEMS glitchpost_core glitchpost)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-g -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                              -ffile-prefix-map=${CMAKE_BINARY_DIR}=build
                              ${glitchpost_prefix_maps}>)
endforeach()
# The PE header's time stamp would otherwise be the time of the link.
target_link_options(glitchpost PRIVATE -Wl,--no-insert-timestamp)
# Sections that start on a page in the file, so that a loader can map them
# from the file instead of reading them into fresh memory at every start:
# Wine maps an image's sections only when they are page-aligned in the file,
# and with mingw's default of 0x200 it reads all 5.8 MB at each run (about
# 1,400 more page faults). Costs some 31 KB of padding; Windows loads both.
target_link_options(glitchpost PRIVATE -Wl,--file-alignment=0x1000)

# --- stripped, with the symbols beside it -------------------------------------

# objcopy stamps the PE header with the current time unless SOURCE_DATE_EPOCH
# says otherwise: 0, as the linker leaves it.
set(glitchpost_objcopy "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0 "${GLITCHPOST_OBJCOPY}")
add_custom_command(TARGET glitchpost POST_BUILD
  COMMAND ${glitchpost_objcopy} --only-keep-debug glitchpost.exe glitchpost.exe.debug
  COMMAND ${glitchpost_objcopy} --strip-all --add-gnu-debuglink=glitchpost.exe.debug glitchpost.exe
  WORKING_DIRECTORY "$<TARGET_FILE_DIR:glitchpost>"
  COMMENT "Stripping glitchpost.exe, symbols in glitchpost.exe.debug"
  VERBATIM)

# --- the package ---------------------------------------------------------------

set(GLITCHPOST_RELEASE_DIR "${CMAKE_BINARY_DIR}/release")
set(GLITCHPOST_PACKAGE_NAME "glitchpost-${PROJECT_VERSION}-windows-x64")
set(glitchpost_release_command
  "${GLITCHPOST_RELEASE_PYTHON}" "${PROJECT_SOURCE_DIR}/scripts/make-release.py"
  --exe "$<TARGET_FILE:glitchpost>"
  --debug "$<TARGET_FILE:glitchpost>.debug"
  --readme "${PROJECT_SOURCE_DIR}/resources/README.txt"
  --license "${PROJECT_SOURCE_DIR}/LICENSE"
  --notice "${PROJECT_SOURCE_DIR}/NOTICE"
  --licenses "${GLITCHPOST_WINDOWS_DEPS_PREFIX}/share/licenses"
  --sources "${GLITCHPOST_WINDOWS_DEPS_PREFIX}/sources.tsv"
  --deps-prefix "${GLITCHPOST_WINDOWS_DEPS_PREFIX}"
  --compiler "${CMAKE_CXX_COMPILER}"
  --version "${PROJECT_VERSION}"
  --source-dir "${PROJECT_SOURCE_DIR}"
  --name "${GLITCHPOST_PACKAGE_NAME}"
  --out "${GLITCHPOST_RELEASE_DIR}"
  --feedback-url "${glitchpost_url}"
  --feedback-ca "${glitchpost_ca}"
  "--company-name=${GLITCHPOST_COMPANY_NAME}"
  "--product-name=${GLITCHPOST_PRODUCT_NAME}"
  "--file-description=${GLITCHPOST_FILE_DESCRIPTION}"
  "--signer-subject=${GLITCHPOST_SIGNER_SUBJECT}"
  "--signer-sha256=${GLITCHPOST_SIGNER_SHA256}")
if(NOT GLITCHPOST_SIGNER_SHA256 STREQUAL "" AND NOT GLITCHPOST_SIGNER_SHA256 MATCHES "^([0-9A-Fa-f][0-9A-Fa-f]:?)+$")
  message(FATAL_ERROR "GLITCHPOST_SIGNER_SHA256 must be the certificate's SHA-256 thumbprint in hex digits")
endif()
if(NOT GLITCHPOST_SIGNING_CERT STREQUAL "")
  foreach(file IN ITEMS GLITCHPOST_SIGNING_CERT GLITCHPOST_SIGNING_KEY)
    if(NOT "${${file}}" STREQUAL "" AND NOT EXISTS "${${file}}")
      message(FATAL_ERROR "${file}: no such file: ${${file}}")
    endif()
  endforeach()
  list(APPEND glitchpost_release_command --signing-cert "${GLITCHPOST_SIGNING_CERT}")
  if(NOT GLITCHPOST_SIGNING_KEY STREQUAL "")
    list(APPEND glitchpost_release_command --signing-key "${GLITCHPOST_SIGNING_KEY}")
  endif()
  if(NOT GLITCHPOST_SIGNING_TIMESTAMP_URL STREQUAL "")
    list(APPEND glitchpost_release_command --timestamp-url "${GLITCHPOST_SIGNING_TIMESTAMP_URL}")
  endif()
elseif(NOT GLITCHPOST_SIGNING_KEY STREQUAL "")
  message(FATAL_ERROR "GLITCHPOST_SIGNING_KEY is set but GLITCHPOST_SIGNING_CERT is not")
endif()
if(NOT GLITCHPOST_ATTACH_SIGNATURE STREQUAL "")
  if(NOT GLITCHPOST_SIGNING_CERT STREQUAL "")
    message(FATAL_ERROR "GLITCHPOST_ATTACH_SIGNATURE is for rebuilds: set it or GLITCHPOST_SIGNING_CERT")
  endif()
  list(APPEND glitchpost_release_command --attach-signature "${GLITCHPOST_ATTACH_SIGNATURE}")
endif()

# Not CPack: its zip carries the build machine's times and modes.
# The prefix is checked against the manifest its build wrote, so that a
# library changed in the cache since configure never reaches a release.
add_custom_target(package
  COMMAND "${GLITCHPOST_RELEASE_PYTHON}" "${PROJECT_SOURCE_DIR}/scripts/windows_deps" verify
          "${GLITCHPOST_WINDOWS_DEPS_PREFIX}"
  COMMAND ${glitchpost_release_command}
  DEPENDS glitchpost
  COMMENT "Packaging ${GLITCHPOST_PACKAGE_NAME}.zip into ${GLITCHPOST_RELEASE_DIR}"
  VERBATIM USES_TERMINAL)

# --- tests of the release --------------------------------------------------------

if(GLITCHPOST_TESTS)
  set(glitchpost_release_test_args
    --build-dir "${CMAKE_BINARY_DIR}"
    --release-dir "${GLITCHPOST_RELEASE_DIR}"
    --package-name "${GLITCHPOST_PACKAGE_NAME}"
    --deps-prefix "${GLITCHPOST_WINDOWS_DEPS_PREFIX}"
    --project-version "${PROJECT_VERSION}"
    --company-name "${GLITCHPOST_COMPANY_NAME}"
    --product-name "${GLITCHPOST_PRODUCT_NAME}"
    --file-description "${GLITCHPOST_FILE_DESCRIPTION}"
    --feedback-url "${glitchpost_url}"
    --feedback-ca "${glitchpost_ca}"
    # The maker's signing settings too: the package the tests look at is
    # then the one that ships, signed.
    "--signing-cert=${GLITCHPOST_SIGNING_CERT}"
    "--signing-timestamp-url=${GLITCHPOST_SIGNING_TIMESTAMP_URL}")
  # The tests look at what `package` leaves, so it runs first, once.
  add_test(NAME release_build_package
    COMMAND "${CMAKE_COMMAND}" --build "${CMAKE_BINARY_DIR}" --target package)
  set_tests_properties(release_build_package PROPERTIES FIXTURES_SETUP release_package
                       RESOURCE_LOCK release_dir LABELS release TIMEOUT 300)
  file(GLOB glitchpost_release_files CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/tests/release/test_*.py")
  foreach(file IN LISTS glitchpost_release_files)
    get_filename_component(name "${file}" NAME_WE)
    string(REGEX REPLACE "^test_" "" name "${name}")
    add_test(NAME release_${name}
      COMMAND ${GLITCHPOST_PYTHON} -m pytest -p no:cacheprovider -q "${file}"
              --basetemp=${CMAKE_BINARY_DIR}/pytest/release_${name}
              ${glitchpost_release_test_args}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(release_${name} PROPERTIES FIXTURES_REQUIRED release_package
                         LABELS release TIMEOUT 900)
  endforeach()
endif()
