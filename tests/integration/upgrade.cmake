# The remote-upgrade loop: the agent's own package pushed to the real agent,
# unpacked, installed by the installation step and reported at the next start.
orv_e2e_test(e2e_upgrade SOURCES upgrade_e2e_test.cpp DEPS orv_test_rpmpackages TIMEOUT 300)
# The installation step alone: readiness, rollback and what it may touch.
orv_e2e_test(e2e_installer SOURCES installer_test.cpp DEPS orv_test_rpmpackages TIMEOUT 180)
