# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all, for every target
# of the tree: fortified libc calls (_FORTIFY_SOURCE), the stack protector, format-string checks,
# and relocations made read-only and bound at start (relro, bind-now); and, as later Debian
# releases add them, stack clash protection and control-flow protection. PIE is the compiler's
# default on Debian. (Control-flow protection takes effect only in a program whose every object
# carries the CET marking; Debian 12's C library start files do not, so its programs go unmarked
# and hardening-check's control-flow line says "no" there whatever vek does.) What dpkg-buildflags gives besides (optimisation, debug information, the
# source path map) is the build type's business and is left out, so a RelWithDebInfo or Release
# tree keeps its own optimisation.
#
# The sanitizer and fuzzing builds go without: the sanitizers replace the fortified functions
# and the stack protector with their own checks. A Debug build goes without _FORTIFY_SOURCE,
# which needs optimisation.
option(VEK_HARDENING "Build with Debian's hardening flags (dpkg-buildflags, hardening=+all)" ON)

if(VEK_HARDENING AND NOT VEK_SANITIZE AND NOT VEK_BUILD_FUZZ)
  find_program(VEK_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT VEK_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags not found (package dpkg-dev): run "
                        "scripts/install-deps.sh, or configure with -DVEK_HARDENING=OFF")
  endif()
  # The flags of one variable of dpkg-buildflags, as a list, without the ones left out above.
  function(vek_debian_flags variable out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${VEK_DPKG_BUILDFLAGS} --get ${variable}
      OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed: ${status}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${text}")
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
      list(FILTER flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
    endif()
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()

  vek_debian_flags(CPPFLAGS cpp_flags)
  vek_debian_flags(CXXFLAGS cxx_flags)
  vek_debian_flags(CFLAGS c_flags)
  vek_debian_flags(LDFLAGS ld_flags)
  add_compile_options(${cpp_flags})
  foreach(flag IN LISTS cxx_flags)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
  endforeach()
  foreach(flag IN LISTS c_flags)
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
  endforeach()
  add_link_options(${ld_flags})
  # Debian 12's dpkg-buildflags stops there; its successors' hardening=+all also protects
  # against stack clashes and adds control-flow protection. Taken where the compiler knows them.
  include(CheckCXXCompilerFlag)
  set(extra_flags)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "VEK_HAS${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      add_compile_options(${flag})
      list(APPEND extra_flags ${flag})
    endif()
  endforeach()
  message(STATUS "Hardening flags: ${cpp_flags} ${cxx_flags} ${extra_flags} ${ld_flags}")
endif()
