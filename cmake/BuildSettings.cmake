# Build-time settings compiled into the program. They cannot be changed at run time.

set(PRODUCTION "true" CACHE STRING
    "\"true\" for a production build; exactly \"false\" adds the development options of 'start'")
# The version text shown by 'vek -V' and logged by 'start': the project's version
# (CMakeLists.txt), never set anywhere else. Trees configured before kept it in the cache.
unset(VERSION CACHE)
set(VERSION "${PROJECT_VERSION}")
option(DebugFlag "Debug logging: level debug with caller information" OFF)

# Store encryption (AES-128-CBC). These values must never change once stores exist: a store
# written with one key cannot be read with another. A packager may set their own.
set(VEK_STORE_KEY "6b2f9a41d03c58e7a1904fbe27c6d35e" CACHE STRING
    "Store encryption key: 32 hexadecimal characters (16 bytes)")
set(VEK_STORE_IV "e41c7a0b93d25f68c0ab1d4e7f382956" CACHE STRING
    "Store encryption initialisation vector: 32 hexadecimal characters (16 bytes)")

foreach(setting VEK_STORE_KEY VEK_STORE_IV)
  if(NOT "${${setting}}" MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${setting} must be 32 hexadecimal characters, got '${${setting}}'")
  endif()
  string(LENGTH "${${setting}}" len)
  if(NOT len EQUAL 32)
    message(FATAL_ERROR "${setting} must be 32 hexadecimal characters, got ${len}")
  endif()
endforeach()

if(DebugFlag)
  set(VEK_DEBUG_FLAG_VALUE true)
else()
  set(VEK_DEBUG_FLAG_VALUE false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/vek/build_settings.h @ONLY)
add_library(vek_build_settings INTERFACE)
target_include_directories(vek_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
