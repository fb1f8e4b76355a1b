# The agent's metrics endpoint, scraped while it relays.
orv_e2e_test(e2e_metrics SOURCES metrics_test.cpp)
