# Error values, the printf-style formatter and the shared file helpers.
orv_test(misc_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
  DEPS orv_misc)
orv_test(misc_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp DEPS orv_misc)
orv_test(misc_timefmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/timefmt_test.cpp DEPS orv_misc)
# What the compiler refuses: guarded state used without its lock (each case
# of refused/lock_calls.cpp).
set(_refused_run ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSRC=${CMAKE_SOURCE_DIR}/src)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_test(NAME misc_lock_refused
    COMMAND ${_refused_run} -DCALLS=${CMAKE_CURRENT_LIST_DIR}/refused/lock_calls.cpp "-DFLAGS=-Wthread-safety -Werror"
      -P ${CMAKE_CURRENT_LIST_DIR}/refused/run.cmake)
endif()
