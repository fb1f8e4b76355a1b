# The Carrier with real podman: browser containers launched, reused and relayed.
orv_e2e_test(e2e_carrier_podman SOURCES carrier_test.cpp TIMEOUT 900)
set_tests_properties(e2e_carrier_podman PROPERTIES RESOURCE_LOCK podman)
