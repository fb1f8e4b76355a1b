# The agent's stop on SIGTERM: open relays finish within the grace period,
# what is left is reset, WebSockets close with 1001, exit status 0.
orv_e2e_test(e2e_stop SOURCES stop_test.cpp TIMEOUT 300)
