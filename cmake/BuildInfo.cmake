# Build version and commit are configure-time settings. Without them the
# release form "YY.M.0-<7 hex>" is derived from the build date and HEAD.
set(KELVARA_VERSION "" CACHE STRING "Build version (YY.M.N-<7 hex>)")
set(KELVARA_COMMIT "" CACHE STRING "Build commit (40 hex)")
# The service `kelvara login` enrolls with when none is named, and the
# release server `kelvara update` reads below "<address>/cli". Empty: login
# asks for --server, and update finds no releases.
set(KELVARA_DEFAULT_SERVER "" CACHE STRING "Default kelvara server for login")
set(KELVARA_RELEASE_SERVER "" CACHE STRING "Release server address (without /cli)")

if(NOT KELVARA_COMMIT)
  find_package(Git QUIET)
  set(_commit "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _git_rc ERROR_QUIET)
    if(NOT _git_rc EQUAL 0)
      set(_commit "")
    endif()
  endif()
  string(LENGTH "${_commit}" _len)
  if(NOT _commit MATCHES "^[0-9a-f]+$" OR NOT _len EQUAL 40)
    set(_commit "0000000000000000000000000000000000000000")
  endif()
  set(_kelvara_commit ${_commit})
else()
  set(_kelvara_commit ${KELVARA_COMMIT})
endif()
string(LENGTH "${_kelvara_commit}" _len)
if(NOT _kelvara_commit MATCHES "^[0-9a-f]+$" OR NOT _len EQUAL 40)
  message(FATAL_ERROR "KELVARA_COMMIT must be 40 lowercase hex digits: ${_kelvara_commit}")
endif()

if(NOT KELVARA_VERSION)
  string(TIMESTAMP _yy "%y" UTC)
  string(TIMESTAMP _mm "%m" UTC)
  math(EXPR _mm "${_mm} + 0")
  string(SUBSTRING ${_kelvara_commit} 0 7 _short)
  set(_kelvara_version "${_yy}.${_mm}.0-${_short}")
else()
  set(_kelvara_version ${KELVARA_VERSION})
endif()
if(NOT _kelvara_version MATCHES "^([0-9][0-9])\\.([1-9]|1[0-2])\\.(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "KELVARA_VERSION does not match the release pattern: ${_kelvara_version}")
endif()

set(_kelvara_default_server ${KELVARA_DEFAULT_SERVER})
set(_kelvara_release_server ${KELVARA_RELEASE_SERVER})
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in
               ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
set(KELVARA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
