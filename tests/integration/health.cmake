# The health endpoints and the series an operator alerts on, against
# server-sim; a real Prometheus scraping the agent with the shipped rules.
orv_e2e_test(e2e_health SOURCES health_test.cpp)
orv_e2e_test(e2e_prometheus SOURCES prometheus_test.cpp TIMEOUT 120)
set_tests_properties(e2e_prometheus PROPERTIES LABELS "e2e;prometheus")
