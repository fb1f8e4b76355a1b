# Fuzz target of the control-message framing (clang with libFuzzer only). The
# framing source is compiled in directly so that the fuzz build needs neither
# the transport library nor Asio.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(fuzz_control_framing ${CMAKE_CURRENT_LIST_DIR}/control_framing.cpp
    ${CMAKE_SOURCE_DIR}/src/extenderutil/framing.cpp)
  target_compile_options(fuzz_control_framing PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_control_framing PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_control_framing PRIVATE orv_misc)
else()
  message(STATUS "fuzz_control_framing needs clang; not built with ${CMAKE_CXX_COMPILER_ID}")
endif()
