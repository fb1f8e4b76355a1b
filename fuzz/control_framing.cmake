# Fuzz target of the control-message framing. The framing source is compiled
# in directly so that the fuzz build needs neither the transport library nor
# Asio.
orv_fuzz_target(control_framing SOURCES control_framing.cpp ${CMAKE_SOURCE_DIR}/src/extenderutil/framing.cpp
  DEPS orv_misc)
