# Fuzz target of the container engine's reply parsers. Their source is built
# into the target itself: the Carrier library around them needs most of the
# agent, which the fuzz build leaves out.
find_package(nlohmann_json REQUIRED)
orv_fuzz_target(docker_output SOURCES docker_output.cpp ${CMAKE_SOURCE_DIR}/src/carrier/replies.cpp
  DEPS orv_misc nlohmann_json::nlohmann_json)
