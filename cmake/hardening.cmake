# The hardening Debian builds its packages with: relocations made read-only and resolved at
# start (-z relro -z now), and glibc's checked memory and string functions (_FORTIFY_SOURCE=2,
# which works only with the optimizer, so not in a Debug build or one without a build type).
# The sanitizer and fuzzer presets turn it off: their runtimes do not support the checked
# functions.
option(ZENTRAVO_HARDENING "Build with -D_FORTIFY_SOURCE=2 and link with -z relro -z now (Linux, GCC or Clang)" ON)
if(ZENTRAVO_HARDENING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_definitions($<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>:_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
