# When the allocator's free memory is handed back to the system.
orv_test(extender_memtrim SOURCES memtrim_test.cpp DEPS orv_extender orv_testsupport orv_version_test TIMEOUT 60)
