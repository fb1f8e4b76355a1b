# HA mode: one session per load-balanced instance, following the balancer;
# instance cookies in the periodic status reports.
orv_e2e_test(e2e_ha SOURCES ha_test.cpp TIMEOUT 120)
