# The dial sequence and the dispatch loop's decisions against fakes: no
# sockets, no server.
orv_test(extender_session_steps SOURCES dial_test.cpp dispatch_test.cpp
  DEPS orv_extender orv_version_test TIMEOUT 60)
