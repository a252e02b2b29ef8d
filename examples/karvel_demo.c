/* karvel-demo: drives one unit through the public header and says in plain
 * words what happened: find it by its hardware address, write the outputs,
 * read the inputs and the channel kinds, both in one exchange, and the raw
 * reply bytes. Usage: karvel-demo [MAC] */
#include <stdio.h>
#include <string.h>

#include "karvel.h"

static void channels(const char *what, int bits) {
    printf("  %-22s", what);
    for (int i = 0; i < 7; i++) printf(" %d:%s", i + 1, (bits >> i) & 1 ? "on " : "off");
    printf("\n");
}

static void kinds(int status) {
    printf("  %-22s", "channel kinds");
    for (int i = 0; i < 7; i++) printf(" %d:%s", i + 1, (status >> i) & 1 ? "input" : "relay");
    printf("\n");
}

static int failed(const char *call, int result) {
    if (result == 0) return 0;
    printf("%s failed with result code %d\n", call, result);
    return 1;
}

int main(int argc, char **argv) {
    const char *mac = argc > 1 ? argv[1] : "00-20-4A-E0-57-57";
    char version[32];
    int length = sizeof version;
    if (Dv_Get_DllVersion(version, &length) == 0) printf("Library: %s\n", version);

    if (failed("Dv_Open", Dv_Open())) return 1;
    printf("Networking started.\n");

    char ip[16];
    length = sizeof ip;
    printf("Searching the host's networks for the unit %s ...\n", mac);
    if (failed("Dv_Get_IPAddress", Dv_Get_IPAddress(mac, ip, &length))) return 1;
    printf("Found it at %s.\n", ip);

    int data = 0, status = 0;
    if (failed("Dv_Output", Dv_Output(ip, 0x55))) return 1;
    printf("Wrote 0x55 to the outputs:\n");
    channels("outputs written", 0x55);

    if (failed("Dv_Input", Dv_Input(ip, &data, &status))) return 1;
    printf("Read the unit (outputs unchanged): data 0x%02X, status %d\n", data, status);
    channels("read back", data);
    kinds(status);

    if (failed("Dv_InOut", Dv_InOut(ip, 0x2A, &data, &status))) return 1;
    printf("Wrote 0x2A and read in the same exchange: data before the write 0x%02X, status %d\n", data, status);
    if (failed("Dv_Input", Dv_Input(ip, &data, &status))) return 1;
    channels("read back afterwards", data);

    unsigned char reply[85];
    short count = 0;
    if (failed("Gpio_InOuts", Gpio_InOuts(ip, 0x7F, reply, &count))) return 1;
    printf("Wrote 0x7F and got %d raw reply bytes; the first three replies:", count);
    for (int i = 0; i < 15 && i < count; i++) printf("%s%02X", i % 5 == 0 ? "  " : " ", reply[i]);
    printf("\n");

    Dv_Close();
    printf("Networking stopped. All calls succeeded.\n");
    return 0;
}
