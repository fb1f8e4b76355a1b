# The record codec: wire forms, field options, end-of-input errors, both
# decoding paths (bytes in memory and streams), allocation behaviour.
orv_test(secsh_codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/codec_alloc_test.cpp
  DEPS orv_secsh)
