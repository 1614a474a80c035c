# zentravo_add_gtest(NAME SOURCES file... LIBRARIES target... TIMEOUT seconds [PREFIX prefix])
#
# One GoogleTest program: NAME built from SOURCES, linked with LIBRARIES, gtest_main and the
# project's warnings, and each of its tests registered with ctest under PREFIX with a time limit
# of TIMEOUT seconds. The caller adds what else the program needs (include directories,
# definitions, dependencies) to the target NAME afterwards.
function(zentravo_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT;PREFIX" "SOURCES;LIBRARIES")
  if(NOT ARG_SOURCES OR NOT ARG_TIMEOUT)
    message(FATAL_ERROR "zentravo_add_gtest(${name}): SOURCES and TIMEOUT are required")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zentravo_add_gtest(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main zentravo_warnings)
  # A listing under Wine in a prefix that has just started can take far longer than the default
  # 5 s (see cmake/mingw-w64-x86_64.cmake).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_PREFIX}" PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
