# Shared build settings and helpers for every directory of the project.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS url CONFIG)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)

# Warnings are errors in the project's own code (third-party headers come in
# as system headers and are not checked). With clang, the lock annotations of
# misc/mutex.hpp are checked too (-Wthread-safety). ORV_WERROR=OFF keeps the
# warnings but lets a build go on, for trying a newer compiler.
option(ORV_WERROR "Treat compiler warnings as errors" ON)
add_library(orv_warnings INTERFACE)
target_compile_options(orv_warnings INTERFACE
  $<$<BOOL:${ORV_WERROR}>:-Werror>
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wthread-safety>)

# Flags every target of the project gets.
add_library(orv_flags INTERFACE)
target_include_directories(orv_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(orv_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(orv_flags INTERFACE orv_warnings)
target_compile_definitions(orv_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_SOURCE_LOCATION)
target_link_libraries(orv_flags INTERFACE Threads::Threads)

if(ORV_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ORV_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(ORV_BUILD_FUZZ)
  # every library of a fuzz build carries coverage instrumentation; the fuzz
  # targets link the fuzzer itself
  set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()
if(_san)
  target_compile_options(orv_flags INTERFACE ${_san})
  target_link_options(orv_flags INTERFACE ${_san})
endif()

# Hardening of the programs that ship (not of sanitizer builds):
# position-independent executables with a stack protector, checked libc calls
# where the size is known, and relocations resolved and made read-only at
# start. fips-check takes these and nothing else of orv_flags.
add_library(orv_hardening INTERFACE)
if(NOT _san)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  target_compile_options(orv_hardening INTERFACE -fPIE -fstack-protector-strong -fstack-clash-protection
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  target_link_options(orv_hardening INTERFACE -pie -Wl,-z,relro -Wl,-z,now)
endif()
target_link_libraries(orv_flags INTERFACE orv_hardening)

# orv_library(<name> SOURCES ... [DEPS ...])
#   A static library named orv_<name> built from the given sources.
function(orv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orv_${name} STATIC ${A_SOURCES})
  target_link_libraries(orv_${name} PUBLIC orv_flags ${A_DEPS})
endfunction()

# orv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK ...])
#   A GoogleTest executable test_<name>, registered as one CTest test.
function(orv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(test_${name} ${A_SOURCES})
  target_link_libraries(test_${name} PRIVATE orv_flags ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND test_${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORV_BINARY_DIR=${CMAKE_BINARY_DIR};${A_ENV}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
endfunction()
