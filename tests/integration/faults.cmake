# Faults made by the tests themselves in a network namespace of their own
# (the test program moves into a new one before anything else runs): peers
# blackholed with iptables DROP rules, then back; the server-sim program killed
# and started again on the same port; the HTTP proxy stopped and started again.
orv_e2e_test(e2e_faults SOURCES faults_test.cpp TIMEOUT 600)
add_dependencies(test_e2e_faults server-sim)
