# Relays and log calls with a syslog receiver that never reads.
orv_test(extender_relay_logging SOURCES relay_logging_test.cpp
  DEPS orv_extender orv_serversim orv_testsupport orv_version_test
  LABELS session TIMEOUT 120)
