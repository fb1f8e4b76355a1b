# Relay benchmarks: the real agent program against the simulated server,
# with a baseline of direct TLS WebSocket pipes measured in the same run.
# Needs the agent, the simulated server and the shared test helpers (the
# child-process runner); left out when the tree is configured without them.
if(TARGET orvane-extender AND TARGET orv_serversim AND TARGET orv_testsupport)
  add_executable(bench_relay
    ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_pipes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_far.cpp)
  target_link_libraries(bench_relay PRIVATE orv_flags orv_serversim orv_testsupport orv_netx orv_extenderutil
    orv_wstransport orv_logging orv_platform orv_misc)
  target_include_directories(bench_relay PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(bench_relay PRIVATE ORV_AGENT_BINARY="$<TARGET_FILE:orvane-extender>")
  add_dependencies(bench_relay orvane-extender)
else()
  message(STATUS "bench_relay left out: it needs orvane-extender, orv_serversim and orv_testsupport")
endif()
