/* read_unit: reads a unit's seven channels and says what each one is.
 * Usage: read_unit IP */
#include <stdio.h>

#include <karvel.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: read_unit IP\n");
        return 2;
    }
    int result = Dv_Open();
    int data = 0, status = 0;
    if (result == 0) result = Dv_Input(argv[1], &data, &status);
    Dv_Close(); /* also after a failed Dv_Open, which may leave networking started */
    if (result != 0) {
        fprintf(stderr, "read_unit: result code %d\n", result);
        return 1;
    }
    for (int i = 0; i < 7; i++)
        printf("channel %d: %-12s %s\n", i + 1, (status >> i) & 1 ? "photocoupler" : "relay",
               (data >> i) & 1 ? "on" : "off");
    return 0;
}
