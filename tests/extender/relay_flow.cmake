# The TCP relay under back-pressure from a slow target, a slow server and a stuck syslog receiver.
orv_test(extender_relay_flow SOURCES relay_flow_test.cpp
  DEPS orv_extender orv_serversim orv_testsupport orv_version_test
  LABELS session TIMEOUT 120)
