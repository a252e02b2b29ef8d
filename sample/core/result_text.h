// The display text of a library result code: the code in decimal, then
// "：", the code's name in a field of 32 characters and a description.
#ifndef KARVEL_SAMPLE_RESULT_TEXT_H
#define KARVEL_SAMPLE_RESULT_TEXT_H

#include <stdint.h>

#include "text.h"

Text Result_Text(int32_t code);

#endif
