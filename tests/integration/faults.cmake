# Faults made by the tests themselves in a network namespace of their own
# (the test program moves into a new one before anything else runs): peers
# blackholed with iptables DROP rules, then back.
orv_e2e_test(e2e_faults SOURCES faults_test.cpp TIMEOUT 600)
