# Fuzz target of the distinguished-name text form.
orv_fuzz_target(dn_parse SOURCES dn_parse.cpp DEPS orv_secsh orv_misc OpenSSL::Crypto)
