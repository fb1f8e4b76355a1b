# -diagnose and its support bundle: the real agent against the simulated
# server; the redaction of secrets on its own.
orv_e2e_test(e2e_diagnose SOURCES diagnose_test.cpp DEPS orv_config orv_netx orv_secsh TIMEOUT 300)
orv_test(agent_redact SOURCES redact_test.cpp DEPS orv_agent_redact TIMEOUT 60)
target_include_directories(test_agent_redact PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
