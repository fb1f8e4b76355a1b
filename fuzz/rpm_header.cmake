# Fuzz target of the RPM package reader. Only the reader is exercised; nothing
# unpacks a payload or runs the rpm program.
orv_fuzz_target(rpm_header SOURCES rpm_header.cpp DEPS orv_rpm orv_logging orv_misc)
