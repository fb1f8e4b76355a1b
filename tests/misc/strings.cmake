orv_test(misc_strings SOURCES strings_test.cpp DEPS orv_misc)
