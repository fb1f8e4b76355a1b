# Fuzz target of the distinguished-name text form (clang with libFuzzer only).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(fuzz_dn_parse ${CMAKE_CURRENT_LIST_DIR}/dn_parse.cpp)
  target_compile_options(fuzz_dn_parse PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_dn_parse PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_dn_parse PRIVATE orv_secsh orv_misc OpenSSL::Crypto)
else()
  message(STATUS "fuzz_dn_parse needs clang; not built with ${CMAKE_CXX_COMPILER_ID}")
endif()
