# Cross build for 64-bit Windows with Debian's mingw-w64 x86-64 compilers;
# the test programs run under wine (its 64-bit loader).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KARVEL_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
