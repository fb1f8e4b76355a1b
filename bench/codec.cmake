# Micro-benchmark of the record codec on the message records.
find_package(benchmark REQUIRED)
add_executable(bench_codec ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
target_link_libraries(bench_codec PRIVATE orv_flags orv_extender_protocol orv_secsh orv_misc benchmark::benchmark)
