# Fuzz target of payload unpacking: cpio payloads made from the input are
# unpacked into fresh directories on a RAM-backed file system.
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
orv_fuzz_target(payload_unpack SOURCES payload_unpack.cpp DEPS orv_rpm orv_logging orv_misc PkgConfig::ARCHIVE)
