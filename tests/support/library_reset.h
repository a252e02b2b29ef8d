// Puts the library's statics back as they are at load, so that a test
// or a fuzz run over the platform double starts from a fresh library.
#ifndef KARVEL_TESTS_LIBRARY_RESET_H
#define KARVEL_TESTS_LIBRARY_RESET_H

#include "core/state.h"

inline void reset_library() { State_Reset(); }

#endif
