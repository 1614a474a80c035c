# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers, POSIX thread model
# (std::thread and std::mutex need it). Everything is linked statically, so the .exe files
# run on Windows, or under Wine, without the compiler's DLLs beside them.
#
#   cmake -S . -B build/win --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENTRAVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENTRAVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTRAVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTRAVO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZENTRAVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# find_package(GTest) builds GoogleTest from source with this compiler.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/gtest-from-source CACHE PATH "" FORCE)

# Test programs built here run on this machine under Wine, when it is installed (Debian's
# wine64 package puts its loader outside PATH), each in a few shards (cmake/testing.cmake).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZENTRAVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(ZENTRAVO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZENTRAVO_WINE})
  endif()
endif()
