# The table of scripts/bench that puts perfkit's runs of the agent beside the
# Go reference agent's: its parser and verdicts, tested on captured output.
if(ORV_BUILD_TESTS)
  find_program(ORV_PYTHON3 python3)
  if(ORV_PYTHON3)
    add_test(NAME perfkit_compare COMMAND ${ORV_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/perfkit_compare_test.py)
  endif()
endif()
