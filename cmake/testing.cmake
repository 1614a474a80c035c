# zentravo_add_gtest(NAME SOURCES file... LIBRARIES target... TIMEOUT seconds [PREFIX prefix])
#
# One GoogleTest program: NAME built from SOURCES, linked with LIBRARIES, gtest_main and the
# project's warnings, and each of its tests registered with ctest under PREFIX with a time limit
# of TIMEOUT seconds (in a cross build, four shards of the program instead). The caller adds what else the program needs (include directories,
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
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (Wine) a process start is the slow and fragile part, so the program runs
    # whole, its tests dealt by GoogleTest into four shards that ctest runs side by side, instead
    # of once per test after a listing of its own. A shard's limit covers the tests it holds.
    foreach(shard RANGE 3)
      add_test(NAME ${ARG_PREFIX}${name}.shard_${shard} COMMAND ${name})
      set_tests_properties(${ARG_PREFIX}${name}.shard_${shard} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=${shard}" TIMEOUT 300)
    endforeach()
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
