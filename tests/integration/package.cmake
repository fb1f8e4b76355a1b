# The agent's packages (RPM and Debian, scripts/package) built from this
# build's programs, installed into a scratch root and removed again.
orv_e2e_test(e2e_package_install SOURCES package_install_test.cpp TIMEOUT 300)
add_dependencies(test_e2e_package_install fips-check)
