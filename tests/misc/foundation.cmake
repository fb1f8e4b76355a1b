# Error values, the printf-style formatter and the shared file helpers.
orv_test(misc_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
  DEPS orv_misc)
orv_test(misc_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp DEPS orv_misc)
orv_test(misc_timefmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/timefmt_test.cpp DEPS orv_misc)
# What the compiler refuses: bad format calls, and guarded state used
# without its lock (each case of refused/*_calls.cpp).
set(_refused_run ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSRC=${CMAKE_SOURCE_DIR}/src)
add_test(NAME misc_format_refused
  COMMAND ${_refused_run} -DCALLS=${CMAKE_CURRENT_LIST_DIR}/refused/format_calls.cpp
    -P ${CMAKE_CURRENT_LIST_DIR}/refused/run.cmake)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_test(NAME misc_lock_refused
    COMMAND ${_refused_run} -DCALLS=${CMAKE_CURRENT_LIST_DIR}/refused/lock_calls.cpp "-DFLAGS=-Wthread-safety -Werror"
      -P ${CMAKE_CURRENT_LIST_DIR}/refused/run.cmake)
endif()
set_tests_properties(misc_format_refused PROPERTIES TIMEOUT 600)
