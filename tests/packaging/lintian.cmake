# Runs Debian's package checker LINTIAN on the one .deb in DIR, pedantic and with its
# informational tags shown; fails on any error or warning, and on any tag of the hardening
# family or an unneeded section at whatever level. The package overrides no tag.
file(GLOB debs "${DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${DIR}, found ${count}")
endif()
execute_process(COMMAND "${LINTIAN}" --pedantic --display-info --fail-on error,warning
                        --no-tag-display-limit ${debs}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian found errors or warnings (status ${status})")
endif()
string(REGEX MATCHALL "[^\n]*: (hardening-[a-z-]+|binary-has-unneeded-section)[^\n]*" tags
       "${out}")
if(tags)
  list(JOIN tags "\n" shown)
  message(FATAL_ERROR "lintian found programs without Debian's hardening or stripping:\n${shown}")
endif()
