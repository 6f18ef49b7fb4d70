# VEK_SANITIZE: empty, "address,undefined" or "thread". Applied to every target of the tree.
set(VEK_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(VEK_SANITIZE)
  add_compile_options(-fsanitize=${VEK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VEK_SANITIZE})
endif()

# clang 16 implements what libstdc++ 12's <expected> needs but announces concepts as 201907L,
# which hides std::expected; announce the C++20 value (the redefinition warning is expected).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
endif()

# The fuzz targets' coverage: with clang, every target of the tree is instrumented, so the
# libraries a fuzz target links give libFuzzer their edges and comparisons. The test binaries
# carry the same instrumentation; the sanitizer runtime's default hooks do nothing with it.
if(VEK_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# -Werror for the builds that must stay warning-free (the normal build of scripts/test.sh).
option(VEK_WERROR "Treat compiler warnings as errors" OFF)
if(VEK_WERROR)
  add_compile_options(-Werror)
endif()
