# The part of the Windows cross build that both widths share; the
# toolchain files set KARVEL_MINGW_PREFIX and the processor, then include
# this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: its C++ runtime has the std::mutex that
# GoogleTest needs. Everything links statically, so no DLL of it is needed.
set(CMAKE_C_COMPILER ${KARVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KARVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KARVEL_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${KARVEL_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KARVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Programs carry their compiler runtime, so that wine needs no DLL of it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
