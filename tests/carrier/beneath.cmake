# Names resolved beneath an untrusted directory: escapes by "..", absolute
# names, links, FIFOs and devices, with openat2 and with the fallback walk.
orv_test(carrier_beneath SOURCES ${CMAKE_CURRENT_LIST_DIR}/beneath_test.cpp
  DEPS orv_carrier orv_testsupport orv_version_test)
