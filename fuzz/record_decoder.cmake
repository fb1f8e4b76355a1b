# Fuzz target of the record decoder.
orv_fuzz_target(record_decoder SOURCES record_decoder.cpp DEPS orv_extender_protocol orv_secsh orv_misc)
