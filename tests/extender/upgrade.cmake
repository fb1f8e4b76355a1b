# The remote-upgrade handler against the simulated server, with packages
# built and signed by the real rpm tools (private rpm database and keyring).
orv_test(extender_upgrade SOURCES upgrade_test.cpp
  DEPS orv_extender orv_rpm orv_config orv_serversim orv_testsupport orv_test_rpmpackages orv_version_test
  LABELS session TIMEOUT 300)
target_include_directories(test_extender_upgrade PRIVATE ${CMAKE_SOURCE_DIR}/tools/server-sim ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
