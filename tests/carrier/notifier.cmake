# The download watcher with real inotify on a temporary directory, quiet
# periods on the fake clock; the registry and the cancellable timer.
orv_test(carrier_notifier SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_test.cpp
  DEPS orv_carrier orv_extender orv_serversim orv_testsupport orv_version_test orv_config orv_rsyslog)
target_include_directories(test_carrier_notifier PRIVATE ${CMAKE_SOURCE_DIR}/tools/server-sim)
target_include_directories(test_carrier_notifier PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
