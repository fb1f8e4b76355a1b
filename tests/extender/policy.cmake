# The target-access policy's subnet check, case by case.
orv_test(extender_policy SOURCES policy_test.cpp DEPS orv_extender orv_version_test TIMEOUT 60)
