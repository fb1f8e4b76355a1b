# Start-up sequence, service settings, the restart loop and the stored
# certificate; the deployment relay; the packaging files. The real agent
# against the simulated server, and the session parameters on their own.
orv_e2e_test(e2e_startup SOURCES startup_test.cpp TIMEOUT 600)
orv_e2e_test(e2e_deployment SOURCES deployment_test.cpp)
orv_e2e_test(e2e_packaging SOURCES packaging_test.cpp)
orv_test(agent_params SOURCES params_test.cpp DEPS orv_agent_params orv_config orv_version_test TIMEOUT 60)
target_include_directories(test_agent_params PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
# -check-config's checks on their own.
orv_test(agent_checkconfig SOURCES checkconfig_test.cpp DEPS orv_agent_checkconfig orv_config orv_testsupport orv_test_certs
  TIMEOUT 60)
target_include_directories(test_agent_checkconfig PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
# Readiness notification (Type=notify) of the real agent.
orv_e2e_test(e2e_readiness SOURCES readiness_test.cpp TIMEOUT 180)
