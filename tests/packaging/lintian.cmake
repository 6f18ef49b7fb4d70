# Runs Debian's package checker LINTIAN on the one .deb in DIR; fails on any error or warning
# (the package's justified exceptions are in packaging/lintian-overrides, installed with it).
file(GLOB debs "${DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${DIR}, found ${count}")
endif()
execute_process(COMMAND "${LINTIAN}" --fail-on error,warning --no-tag-display-limit ${debs}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian found errors or warnings (status ${status})")
endif()
