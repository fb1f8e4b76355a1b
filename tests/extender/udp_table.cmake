# The shared UDP socket table: eviction order and closing on the owner's strand.
orv_test(extender_udp_table SOURCES udp_table_test.cpp DEPS orv_extender orv_version_test TIMEOUT 60)
