# Fuzz target of the host-and-port parser.
orv_fuzz_target(hostport_parse SOURCES hostport_parse.cpp DEPS orv_hostport orv_misc)
