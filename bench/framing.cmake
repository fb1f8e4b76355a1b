# Micro-benchmark of the control-message framing (compiled from the framing
# source alone: no Asio).
find_package(benchmark REQUIRED)
add_executable(bench_framing ${CMAKE_CURRENT_LIST_DIR}/framing_bench.cpp ${CMAKE_SOURCE_DIR}/src/extenderutil/framing.cpp)
target_link_libraries(bench_framing PRIVATE orv_flags orv_misc benchmark::benchmark)
