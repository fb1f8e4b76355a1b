# Fuzz target of settings loading (clang with libFuzzer only).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(fuzz_settings_load ${CMAKE_CURRENT_LIST_DIR}/settings_load.cpp)
  target_compile_options(fuzz_settings_load PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_settings_load PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_settings_load PRIVATE orv_config orv_misc)
else()
  message(STATUS "fuzz_settings_load needs clang; not built with ${CMAKE_CXX_COMPILER_ID}")
endif()
