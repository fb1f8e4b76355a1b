# No secret in the agent's output: proxy credentials, the client secret and
# callers' credentials, at the most verbose log levels.
orv_e2e_test(e2e_secrets SOURCES secrets_test.cpp)
