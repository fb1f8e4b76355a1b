# Error values, the printf-style formatter and the shared file helpers.
orv_test(misc_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
  DEPS orv_misc)
orv_test(misc_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp DEPS orv_misc)
orv_test(misc_timefmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/timefmt_test.cpp DEPS orv_misc)
