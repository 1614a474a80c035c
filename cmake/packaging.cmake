# Installation, the CMake package `zentravo` (target zentravo::sdk), a pkg-config file and
# the Debian package. Included at the end of the top-level CMakeLists.txt, once every target
# exists; a project that adds sdk/ with add_subdirectory does not get these rules.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZENTRAVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zentravo)

# Installed users write zentravo::sdk, zentravo::codec and zentravo::testing, as build-tree users
# do through the aliases. The static library links the codec, so the codec is installed and
# exported with it; the in-memory transport for users' tests is a library of its own.
set_target_properties(zentravo_sdk PROPERTIES EXPORT_NAME sdk)
set_target_properties(zentravo_codec PROPERTIES EXPORT_NAME codec)
set_target_properties(zentravo_testing PROPERTIES EXPORT_NAME testing)

install(TARGETS zentravo_sdk zentravo_codec zentravo_testing EXPORT zentravoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PATTERN "*.in" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/sdk/include/zentravo/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zentravo)
install(EXPORT zentravoTargets NAMESPACE zentravo:: DESTINATION ${ZENTRAVO_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zentravoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zentravoConfig.cmake
  INSTALL_DESTINATION ${ZENTRAVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zentravoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zentravoConfig.cmake ${PROJECT_BINARY_DIR}/zentravoConfigVersion.cmake
  DESTINATION ${ZENTRAVO_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the same file serves any install
# prefix.
file(RELATIVE_PATH ZENTRAVO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZENTRAVO_PC_TO_PREFIX "${ZENTRAVO_PC_TO_PREFIX}")
# The static library's own system libraries come with it: Winsock for the TCP transport.
set(ZENTRAVO_PC_SYSTEM_LIBS "-pthread")
if(WIN32)
  string(APPEND ZENTRAVO_PC_SYSTEM_LIBS " -lws2_32")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zentravo.pc.in ${PROJECT_BINARY_DIR}/zentravo.pc @ONLY)
# Installed under /usr (the Debian package) on a multiarch system, the .pc file goes to
# lib/<multiarch>/pkgconfig, the one directory a cross-compiling pkg-config for that
# architecture searches. The prefix is known only at install time (cpack installs there).
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT WIN32)
  set(ZENTRAVO_MULTIARCH_PC_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
  file(RELATIVE_PATH ZENTRAVO_PC_TO_PREFIX /${ZENTRAVO_MULTIARCH_PC_DIR} /)
  string(REGEX REPLACE "/$" "" ZENTRAVO_PC_TO_PREFIX "${ZENTRAVO_PC_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zentravo.pc.in ${PROJECT_BINARY_DIR}/multiarch/zentravo.pc @ONLY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${ZENTRAVO_MULTIARCH_PC_DIR}\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/multiarch/zentravo.pc\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/zentravo.pc\")
    endif()")
else()
  install(FILES ${PROJECT_BINARY_DIR}/zentravo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

set(ZENTRAVO_INSTALLED_PROGRAMS "")
foreach(program zentravo zentravo-demo zentravo-sim zentravo-bridge zentravo-web)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND ZENTRAVO_INSTALLED_PROGRAMS ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>)
  endif()
endforeach()

# A stripped install (cmake --install --strip, and the Debian package) strips as Debian's own
# packages are: the static libraries lose their debug information, which CMake leaves, and all
# of the files their compiler's .comment. The build tree keeps all of it.
if(CMAKE_STRIP AND NOT WIN32)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:zentravo_sdk> ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:zentravo_codec>)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"strip --strip-debug \${file}: \${status}\")
        endif()
      endforeach()
      foreach(file ${ZENTRAVO_INSTALLED_PROGRAMS})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"strip --remove-section=.comment \${file}: \${status}\")
        endif()
      endforeach()
    endif()")
endif()

# The bash completion of each program, in bash-completion's own directory taken relative to its
# prefix (share/bash-completion/completions on Debian), so that it lands under any install
# prefix and in the Debian package. The demo's takes the port list from the tool's.
if(TARGET zentravo AND NOT WIN32)
  set(ZENTRAVO_COMPLETIONS_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(ZENTRAVO_BASH_COMPLETION_PREFIX bash-completion prefix)
    pkg_get_variable(ZENTRAVO_BASH_COMPLETIONS bash-completion completionsdir)
    if(ZENTRAVO_BASH_COMPLETION_PREFIX AND ZENTRAVO_BASH_COMPLETIONS MATCHES "^${ZENTRAVO_BASH_COMPLETION_PREFIX}/(.+)$")
      set(ZENTRAVO_COMPLETIONS_DIR ${CMAKE_MATCH_1})
    endif()
  endif()
  foreach(program zentravo zentravo-demo zentravo-sim zentravo-bridge zentravo-web)
    if(TARGET ${program})
      install(FILES ${PROJECT_SOURCE_DIR}/completion/${program} DESTINATION ${ZENTRAVO_COMPLETIONS_DIR})
    endif()
  endforeach()
endif()

# The licence, as the Debian package's copyright file in the machine-readable format: the
# holder from LICENSE's copyright line, the permission text after it as the licence's text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ZENTRAVO_LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT ZENTRAVO_LICENSE MATCHES "Copyright \\(c\\) ([^\n]+)\n+(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER' followed by the licence's text")
endif()
set(ZENTRAVO_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
# Continuation lines start with a space; an empty line is written " .".
string(REPLACE "\n\n" "\n.\n" ZENTRAVO_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " ZENTRAVO_LICENSE_TEXT " ${ZENTRAVO_LICENSE_TEXT}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${ZENTRAVO_COPYRIGHT_HOLDER}
License: Expat

License: Expat
${ZENTRAVO_LICENSE_TEXT}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's changelog, in Debian's format (a native package keeps it as changelog.gz),
# gzipped as dpkg does. Its latest entry must be this version's.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian-changelog ZENTRAVO_CHANGELOG_TOP LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian-changelog)
if(NOT ZENTRAVO_CHANGELOG_TOP MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian-changelog starts with '${ZENTRAVO_CHANGELOG_TOP}', "
                      "not an entry for ${PROJECT_NAME} ${PROJECT_VERSION}")
endif()
find_program(ZENTRAVO_GZIP gzip)
if(ZENTRAVO_GZIP AND NOT WIN32)
  execute_process(COMMAND ${ZENTRAVO_GZIP} -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/debian-changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz RESULT_VARIABLE ZENTRAVO_GZIP_STATUS)
  if(NOT ZENTRAVO_GZIP_STATUS EQUAL 0)
    message(FATAL_ERROR "gzip of cmake/debian-changelog failed: ${ZENTRAVO_GZIP_STATUS}")
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# What lintian reports that is not a fault of the package, each with its reason.
if(NOT WIN32)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME zentravo)
endif()

# The Python package zentravo, when built (ZENTRAVO_PYTHON): the module beside its Python files,
# in the interpreter's package directory under the prefix (ZENTRAVO_PYTHON_INSTALL_DIR).
if(TARGET zentravo_python)
  install(TARGETS zentravo_python LIBRARY DESTINATION ${ZENTRAVO_PYTHON_INSTALL_DIR}/zentravo)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zentravo/ DESTINATION ${ZENTRAVO_PYTHON_INSTALL_DIR}/zentravo
    FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
endif()

set(CPACK_PACKAGE_NAME zentravo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SDK for a Modbus RTU servo-stepper motion controller")
# Debian's extended description: CPack indents each line by one space and writes an empty one
# as " ."; a line that starts with a space is shown as it is, which keeps the list a list.
set(ZENTRAVO_PACKAGED_PROGRAMS "\
 zentravo         the command-line tool: move, read, monitor, set, scan
 zentravo-sim     a simulated controller on a pseudo-terminal or TCP port
 zentravo-demo    drives a controller through five cycles between positions")
if(TARGET zentravo-bridge)
  string(APPEND ZENTRAVO_PACKAGED_PROGRAMS "
 zentravo-bridge  publishes the controllers' status on MQTT, takes commands")
endif()
if(TARGET zentravo-web)
  string(APPEND ZENTRAVO_PACKAGED_PROGRAMS "
 zentravo-web     a console for the controllers of one line, in a browser")
endif()
set(CPACK_PACKAGE_DESCRIPTION "\
The client library zentravo::sdk (static, C++17, with CMake and pkg-config
files) speaks to a servo-stepper motion controller in Modbus RTU, over a
serial line or Modbus TCP: it moves the actuator to a position with a given
speed and force and reads its position, speed and current.

The programs built on it:
${ZENTRAVO_PACKAGED_PROGRAMS}")
if(TARGET zentravo_python)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "

It also holds the Python module zentravo for the system's python3.")
endif()
# CPack trims the last line, or drops it when it is empty: a newline keeps the list's indent.
string(APPEND CPACK_PACKAGE_DESCRIPTION "\n")
# The package's programs without their symbols and debug information; the build tree keeps both.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Zentravo SDK maintainers <sdk@zentravo.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared-library scan cannot see that the Python module needs the interpreter it was built
# for (an extension module does not link libpython).
if(TARGET zentravo_python)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${ZENTRAVO_PYTHON_VERSION}), python3 (<< ${ZENTRAVO_PYTHON_NEXT_VERSION})")
endif()
include(CPack)

# The example program built out of tree against an install prefix and against the unpacked
# Debian package, then run against the simulator; and built with the SDK's folder added to
# its own project.
if(ZENTRAVO_BUILD_TESTS AND UNIX AND NOT CMAKE_CROSSCOMPILING)
  set(ZENTRAVO_EXAMPLE_SIM "")
  if(TARGET zentravo-sim)
    set(ZENTRAVO_EXAMPLE_SIM $<TARGET_FILE:zentravo-sim>)
  endif()
  foreach(mode install deb subdirectory)
    add_test(NAME package.example_${mode}
      COMMAND bash ${PROJECT_SOURCE_DIR}/examples/test_installed.sh ${mode} ${PROJECT_BINARY_DIR} ${ZENTRAVO_EXAMPLE_SIM})
    # The example must be built as the library was (a sanitizer build's library needs the
    # sanitizer's runtime); CMake and the pkg-config build both take these.
    set_tests_properties(package.example_${mode} PROPERTIES TIMEOUT 300 ENVIRONMENT
      "CXX=${CMAKE_CXX_COMPILER};CXXFLAGS=${CMAKE_CXX_FLAGS};LDFLAGS=${CMAKE_EXE_LINKER_FLAGS};ZENTRAVO_HARDENING=${ZENTRAVO_HARDENING}")
  endforeach()
endif()
