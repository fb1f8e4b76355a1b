# Fuzz target of the host-and-port parser (clang, libFuzzer).
add_executable(fuzz_hostport_parse ${CMAKE_CURRENT_LIST_DIR}/hostport_parse.cpp)
target_compile_options(fuzz_hostport_parse PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_hostport_parse PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_hostport_parse PRIVATE orv_hostport orv_misc)
