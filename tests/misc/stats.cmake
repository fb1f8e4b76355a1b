# Host statistics (fixture trees and the real host) and the status-report helpers.
orv_test(misc_stats SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_test.cpp DEPS orv_misc)
orv_test(misc_statusfmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/statusfmt_test.cpp DEPS orv_misc)
