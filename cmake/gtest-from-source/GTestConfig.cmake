# GoogleTest for a cross build: no GoogleTest for the target system is installed, so
# find_package(GTest) builds it from Debian's sources (package googletest) with the project's
# compiler. The toolchain file points GTest_DIR here. The first call adds it; later calls, from
# any directory, find the targets already there.
set(ZENTRAVO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${ZENTRAVO_GTEST_SOURCE}/CMakeLists.txt)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "no GoogleTest sources in ${ZENTRAVO_GTEST_SOURCE} (Debian package googletest)")
  return()
endif()

if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZENTRAVO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its headers count as system headers, as an installed GoogleTest's do, so that the
  # project's warning flags do not apply inside them.
  foreach(zentravo_gtest_target gtest gtest_main gmock gmock_main)
    get_target_property(zentravo_gtest_includes ${zentravo_gtest_target} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${zentravo_gtest_target} PROPERTIES
                          INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${zentravo_gtest_includes}")
  endforeach()
endif()
foreach(zentravo_gtest_target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${zentravo_gtest_target})
    add_library(GTest::${zentravo_gtest_target} ALIAS ${zentravo_gtest_target})
  endif()
endforeach()
set(GTest_FOUND TRUE)
