/* karvel-load-client: one of many host processes that call one unit at
 * once. Usage: karvel-load-client IP CALLS DATA STATUS. Makes CALLS
 * Dv_InOut exchanges and checks that each gives 0 with the unit's input
 * data DATA and status code STATUS; prints one line with the counts and
 * the first failure, and exits 0 only when every call was right. */
#include <stdio.h>
#include <stdlib.h>

#include "karvel.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: karvel-load-client IP CALLS DATA STATUS\n");
        return 2;
    }
    const char *ip = argv[1];
    int calls = atoi(argv[2]), want_data = (int)strtol(argv[3], NULL, 0), want_status = atoi(argv[4]);
    int result = Dv_Open();
    if (result != 0) {
        printf("Dv_Open gave %d\n", result);
        return 1;
    }
    int right = 0, first_bad = -1, first_code = 0;
    for (int i = 0; i < calls; i++) {
        int data = -1, status = -1;
        result = Dv_InOut(ip, i & 0x7F, &data, &status);
        if (result == 0 && data == want_data && status == want_status) {
            right++;
        } else if (first_bad < 0) {
            first_bad = i;
            first_code = result;
        }
    }
    Dv_Close();
    printf("%d of %d right", right, calls);
    if (first_bad >= 0) printf("; first wrong at call %d with result %d", first_bad, first_code);
    printf("\n");
    return right == calls ? 0 : 1;
}
