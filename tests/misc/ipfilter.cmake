# IP addresses and networks, and the target address filter.
orv_test(misc_ip SOURCES ${CMAKE_CURRENT_LIST_DIR}/ip_test.cpp DEPS orv_misc)
orv_test(misc_ipfilter SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipfilter_test.cpp DEPS orv_misc)
