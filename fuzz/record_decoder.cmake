# Fuzz target of the record decoder (clang with libFuzzer only).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(fuzz_record_decoder ${CMAKE_CURRENT_LIST_DIR}/record_decoder.cpp)
  target_compile_options(fuzz_record_decoder PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_record_decoder PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_record_decoder PRIVATE orv_extender_protocol orv_secsh orv_misc)
else()
  message(STATUS "fuzz_record_decoder needs clang; not built with ${CMAKE_CXX_COMPILER_ID}")
endif()
