# Fuzz target of settings loading.
orv_fuzz_target(settings_load SOURCES settings_load.cpp DEPS orv_config orv_misc)
