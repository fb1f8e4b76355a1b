# The control session and the relays against the simulated server.
orv_test(extender_client SOURCES client_test.cpp
  DEPS orv_extender orv_serversim orv_testsupport orv_version_test
  LABELS session TIMEOUT 300)
target_include_directories(test_extender_client PRIVATE ${CMAKE_SOURCE_DIR}/tools/server-sim)
# Real clients through the agent: ssh through a relay, WebSockets through tinyproxy.
orv_test(extender_tunnel SOURCES tunnel_test.cpp
  DEPS orv_extender orv_serversim orv_testsupport orv_version_test
  LABELS session TIMEOUT 300)
target_include_directories(test_extender_tunnel PRIVATE ${CMAKE_SOURCE_DIR}/tools/server-sim)
