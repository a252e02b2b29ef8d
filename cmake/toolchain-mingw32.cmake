# Cross build for 32-bit Windows with Debian's mingw-w64 i686 compilers;
# the test programs run under wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KARVEL_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
