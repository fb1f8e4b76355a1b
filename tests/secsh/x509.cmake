# Distinguished names, certificate parsing, RSA keys, PKCS #8 and CSRs
# (checked against the openssl command-line program).
orv_test(secsh_x509 SOURCES ${CMAKE_CURRENT_LIST_DIR}/x509_test.cpp DEPS orv_secsh orv_testsupport TIMEOUT 120)
