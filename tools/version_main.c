/*
 * Prints the library's version text; exits with 1 on failure.
 */
#include <stdio.h>

#include "karvel.h"

int main(void) {
    char text[64];
    int length = sizeof text;
    if (Dv_Get_DllVersion(text, &length) != 0) return 1;
    printf("%s\n", text);
    return 0;
}
