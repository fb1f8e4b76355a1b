# Fuzz target of the RPM package reader (clang with libFuzzer only). Only the
# reader is exercised; nothing unpacks a payload or runs the rpm program.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(fuzz_rpm_header ${CMAKE_CURRENT_LIST_DIR}/rpm_header.cpp)
  target_compile_options(fuzz_rpm_header PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_rpm_header PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_rpm_header PRIVATE orv_rpm orv_logging orv_misc)
else()
  message(STATUS "fuzz_rpm_header needs clang; not built with ${CMAKE_CXX_COMPILER_ID}")
endif()
