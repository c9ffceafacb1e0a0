# The two build-time settings: the feedback URL and the CA certificate that
# issues the feedback service's certificate. Both given: a release build.
# Neither given: a development build aimed at the project's own local
# feedback service, with a CA generated into the build tree.

set(GLITCHPOST_FEEDBACK_URL "" CACHE STRING
    "Feedback service URL: https:// and a host name, nothing else (empty: development build)")
set(GLITCHPOST_FEEDBACK_CA "" CACHE FILEPATH
    "PEM file holding the feedback CA certificate (empty: development CA in the build tree)")

find_program(GLITCHPOST_OPENSSL_COMMAND openssl)
if(NOT GLITCHPOST_OPENSSL_COMMAND)
  message(FATAL_ERROR "The openssl command is needed to check the feedback CA certificate")
endif()

function(glitchpost_openssl out_result out_output)
  execute_process(COMMAND ${GLITCHPOST_OPENSSL_COMMAND} ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# Generates the development CA (certificate and key) unless a current one is
# already in the build tree. The key never leaves the build tree.
function(glitchpost_make_development_ca directory)
  set(cert "${directory}/feedback-ca.pem")
  set(key "${directory}/feedback-ca.key")
  if(EXISTS "${cert}" AND EXISTS "${key}")
    # Regenerated well before it expires, so the build never warns about it.
    glitchpost_openssl(result output x509 -in "${cert}" -noout -checkend 63072000)
    if(result EQUAL 0)
      return()
    endif()
  endif()
  file(MAKE_DIRECTORY "${directory}")
  file(WRITE "${directory}/ca.cnf" "[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = glitchpost development feedback CA
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
")
  glitchpost_openssl(result output req -x509 -config "${directory}/ca.cnf"
                     -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                     -keyout "${key}" -out "${cert}" -days 3650 -sha256)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Could not generate the development feedback CA:\n${output}")
  endif()
  message(STATUS "Generated the development feedback CA: ${cert}")
endfunction()

# Stops with a clear message unless `file` is one certificate of a current,
# self-signed certificate authority that can issue what the program verifies;
# `what` names it in every message.
function(glitchpost_check_ca_certificate file what)
  glitchpost_openssl(result output x509 -in "${file}" -noout -enddate)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: not a readable X.509 certificate:\n${output}")
  endif()
  string(REPLACE "notAfter=" "" not_after "${output}")
  glitchpost_openssl(result output x509 -in "${file}" -noout -checkend 0)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: the certificate has expired (not after ${not_after})")
  endif()
  # OpenSSL's own clock decides, as the program's does: CMake's time follows
  # SOURCE_DATE_EPOCH, which a release build sets to the commit's time.
  glitchpost_openssl(verify_result verify_output
                     verify -no-CApath -no-CAstore -CAfile "${file}" "${file}")
  if(verify_output MATCHES "certificate is not yet valid")
    glitchpost_openssl(result not_before x509 -in "${file}" -noout -startdate)
    string(REPLACE "notBefore=" "" not_before "${not_before}")
    message(FATAL_ERROR "${what}: the certificate is not yet valid (not before ${not_before}); "
                        "every send fails until then")
  endif()
  glitchpost_openssl(result output x509 -in "${file}" -noout -ext basicConstraints)
  if(NOT output MATCHES "CA:TRUE")
    message(FATAL_ERROR "${what}: not a CA certificate (basic constraints lack CA:TRUE)")
  endif()
  # A key usage that leaves out certificate signing makes OpenSSL refuse every
  # certificate the CA issued. Without the extension OpenSSL allows every
  # usage, so such a CA works and passes.
  glitchpost_openssl(result output x509 -in "${file}" -noout -ext keyUsage)
  if(output MATCHES "Key Usage" AND NOT output MATCHES "Certificate Sign")
    string(REGEX REPLACE "^[^\n]*\n[ \t]*" "" usages "${output}")
    message(FATAL_ERROR "${what}: the key usage lacks keyCertSign (it allows only: ${usages}), "
                        "so no certificate issued by this CA verifies")
  endif()
  # The program's OpenSSL is built at security level 1, which still accepts
  # RSA keys of 1024 bits: the floor is set here instead, at what level 2
  # (112-bit security) asks.
  glitchpost_openssl(result output x509 -in "${file}" -noout -text)
  string(REGEX MATCH "Public Key Algorithm: ([^\n]*)" algorithm "${output}")
  set(algorithm "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Public-Key: \\(([0-9]+) bit\\)" bits "${output}")
  set(bits "${CMAKE_MATCH_1}")
  if(algorithm MATCHES "^(rsaEncryption|rsassaPss)$")
    set(kind "RSA")
    set(minimum 2048)
  elseif(algorithm STREQUAL "dsaEncryption")
    set(kind "DSA")
    set(minimum 2048)
  elseif(algorithm STREQUAL "id-ecPublicKey")
    set(kind "EC")
    set(minimum 256)
  else()
    set(minimum 0)
  endif()
  if(minimum GREATER 0 AND (bits STREQUAL "" OR bits LESS minimum))
    message(FATAL_ERROR "${what}: the ${kind} key has ${bits} bits; at least ${minimum} are needed")
  endif()
  glitchpost_openssl(result subject x509 -in "${file}" -noout -subject -nameopt RFC2253)
  glitchpost_openssl(result issuer x509 -in "${file}" -noout -issuer -nameopt RFC2253)
  string(REGEX REPLACE "^subject=" "" subject "${subject}")
  string(REGEX REPLACE "^issuer=" "" issuer "${issuer}")
  if(NOT subject STREQUAL issuer OR NOT verify_result EQUAL 0)
    message(FATAL_ERROR "${what}: not self-signed (subject \"${subject}\", issuer \"${issuer}\"):\n"
                        "${verify_output}")
  endif()
  glitchpost_openssl(result output x509 -in "${file}" -noout -checkend 31536000)
  if(NOT result EQUAL 0)
    message(WARNING "${what}: the certificate expires within 365 days (not after ${not_after}); "
                    "every send fails once it has expired")
  endif()
endfunction()

# Stops with a clear message unless `file` holds one or more PEM certificates
# (the current CA, and the next one while the service moves to it), each of a
# current, self-signed certificate authority. A file of one certificate is
# checked, and named in the messages, as the whole file.
function(glitchpost_check_feedback_ca file)
  set(what "GLITCHPOST_FEEDBACK_CA (${file})")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${what}: no such file")
  endif()
  file(READ "${file}" text)
  set(base64_line "[A-Za-z0-9+/=]+\r?\n")
  set(block "-----BEGIN CERTIFICATE-----\r?\n(${base64_line})+-----END CERTIFICATE-----")
  if(NOT text MATCHES "^(${block}(\r?\n)+)*${block}(\r?\n)?$")
    message(FATAL_ERROR "${what}: must hold one or more PEM blocks \"-----BEGIN CERTIFICATE-----\" "
                        "... \"-----END CERTIFICATE-----\" and nothing else")
  endif()
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks
         "${text}")
  list(LENGTH blocks count)
  if(count EQUAL 1)
    glitchpost_check_ca_certificate("${file}" "${what}")
    return()
  endif()
  set(number 0)
  foreach(one IN LISTS blocks)
    math(EXPR number "${number} + 1")
    set(single "${CMAKE_BINARY_DIR}/feedback-ca-check/${number}.pem")
    file(WRITE "${single}" "${one}\n")
    glitchpost_check_ca_certificate("${single}" "${what}, certificate ${number} of ${count}")
  endforeach()
  file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/feedback-ca-check")
endfunction()

if(GLITCHPOST_FEEDBACK_URL STREQUAL "" AND GLITCHPOST_FEEDBACK_CA STREQUAL "")
  set(GLITCHPOST_DEVELOPMENT_BUILD ON)
  set(glitchpost_url "https://feedback.test")
  set(glitchpost_ca "${CMAKE_BINARY_DIR}/dev-ca/feedback-ca.pem")
  set(GLITCHPOST_FEEDBACK_CA_KEY "${CMAKE_BINARY_DIR}/dev-ca/feedback-ca.key")
  glitchpost_make_development_ca("${CMAKE_BINARY_DIR}/dev-ca")
  message(STATUS "Development build: reports go to ${glitchpost_url}, trusting ${glitchpost_ca}")
elseif(GLITCHPOST_FEEDBACK_URL STREQUAL "" OR GLITCHPOST_FEEDBACK_CA STREQUAL "")
  message(FATAL_ERROR "Set both GLITCHPOST_FEEDBACK_URL and GLITCHPOST_FEEDBACK_CA for a release "
                      "build, or neither for a development build")
else()
  set(GLITCHPOST_DEVELOPMENT_BUILD OFF)
  set(glitchpost_url "${GLITCHPOST_FEEDBACK_URL}")
  get_filename_component(glitchpost_ca "${GLITCHPOST_FEEDBACK_CA}" ABSOLUTE)
  # Only the tests use it, to issue server certificates that chain to the CA.
  set(GLITCHPOST_FEEDBACK_CA_KEY "" CACHE FILEPATH
      "Private key of GLITCHPOST_FEEDBACK_CA, for the end-to-end tests only (never built in)")
endif()

if(NOT glitchpost_url MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "GLITCHPOST_FEEDBACK_URL must be https:// followed by a host name only "
                      "(no user, port, path or trailing slash); got \"${glitchpost_url}\"")
endif()
glitchpost_check_feedback_ca("${glitchpost_ca}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${glitchpost_ca}")

# Byte for byte, as a NUL-terminated array: no escaping can alter it.
file(READ "${glitchpost_ca}" ca_hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," ca_bytes "${ca_hex}")
set(GLITCHPOST_SETTINGS_SOURCE "${CMAKE_BINARY_DIR}/generated/feedback_settings.cpp")
file(CONFIGURE OUTPUT "${GLITCHPOST_SETTINGS_SOURCE}" CONTENT "\
// Generated by CMake from GLITCHPOST_FEEDBACK_URL and GLITCHPOST_FEEDBACK_CA.
#include \"submit/feedback_settings.h\"

extern const char kFeedbackUrl[] = \"${glitchpost_url}\";

// ${glitchpost_ca}
extern const char kFeedbackCaCertificate[] = {
    ${ca_bytes}0x00};
" @ONLY)
