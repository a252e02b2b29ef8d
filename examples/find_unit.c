/* find_unit: finds a unit's IP address from its hardware address.
 * Usage: find_unit MAC   (such as 00-20-4A-E0-57-57) */
#include <stdio.h>

#include <karvel.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: find_unit MAC\n");
        return 2;
    }
    char ip[16];
    int length = sizeof ip;
    int result = Dv_Open();
    if (result == 0) result = Dv_Get_IPAddress(argv[1], ip, &length);
    Dv_Close();
    if (result != 0) {
        fprintf(stderr, "find_unit: result code %d\n", result);
        return 1;
    }
    printf("%s\n", ip);
    return 0;
}
