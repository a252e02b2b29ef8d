// The little the sample program needs of its platform, one implementation
// per platform (sample/platform): run-time loading of the library, texts in
// the library's 8-bit encoding, and the clock.
#ifndef KARVEL_SAMPLE_PLATFORM_H
#define KARVEL_SAMPLE_PLATFORM_H

#include <stddef.h>

#include <string>

#include "text.h"

using Library_Proc = void (*)();

// The file name of the library on this platform.
const char *Library_File_Name();
// Loads the library through the platform's search, then from beside the
// executable. Null and the system's reason on failure.
void *Library_Load(const std::string &file, Text *reason);
Library_Proc Library_Symbol(void *library, const char *name, Text *reason);

// Texts as the library reads and writes them: the system's 8-bit code page.
std::string To_Ansi(const Text &text);
Text From_Ansi(const char *bytes, size_t count);

// The time of day in the system's time format.
Text Time_Of_Day_Text();
// Seconds since midnight, local time, with fractions.
float Day_Clock();

#endif
