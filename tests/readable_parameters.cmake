# Lists the tests of every test binary (BINARIES, separated by "|") and fails when the runner
# shows a test parameter as raw bytes ("<n>-byte object <...>"), which it does for a parameter
# type that has no PrintTo.
string(REPLACE "|" ";" binaries "${BINARIES}")
set(unreadable "")
foreach(binary ${binaries})
  execute_process(COMMAND ${binary} --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${binary} --gtest_list_tests failed with ${status}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line ${lines})
    if(line MATCHES "-byte object <")
      string(APPEND unreadable "${binary}:${line}\n")
    endif()
  endforeach()
endforeach()
if(unreadable)
  message(FATAL_ERROR "Test parameters shown as raw bytes:\n${unreadable}")
endif()
