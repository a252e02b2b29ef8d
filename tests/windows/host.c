/* A Windows host of Karvel.dll as a user's program would be: it loads the
 * library at run time, binds every export by name and calls each through
 * a function pointer of karvel.h's calling convention (stdcall on 32-bit,
 * the one convention of x64) against the simulated units. The same source
 * serves both widths. It takes the test network's addresses as options
 * (the same as the test programs) and exits non-zero at the first
 * unexpected result. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "karvel.h" /* for the result codes; the functions are bound at run time */

typedef int(KARVEL_CALL *Open_Fn)(void);
typedef int(KARVEL_CALL *OpenEx_Fn)(const char *address);
typedef int(KARVEL_CALL *Close_Fn)(void);
typedef int(KARVEL_CALL *Version_Fn)(char *buffer, int *length);
typedef int(KARVEL_CALL *Set_Port_Fn)(int port);
typedef int(KARVEL_CALL *Get_Port_Fn)(void);
typedef int(KARVEL_CALL *Get_Ip_Fn)(const char *mac, char *ip, int *length);
typedef int(KARVEL_CALL *Set_Ip_Fn)(const char *mac, const char *ip, int mask_bits);
typedef int(KARVEL_CALL *Output_Fn)(const char *ip, int value);
typedef int(KARVEL_CALL *Input_Fn)(const char *ip, int *data, int *status);
typedef int(KARVEL_CALL *InOut_Fn)(const char *ip, int value, int *data, int *status);
typedef int(KARVEL_CALL *Raw_Fn)(const char *ip, int value, unsigned char *buffer, short *count);

static int passes = 0, failures = 0;

static void expect(int ok, const char *what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) passes++;
    else failures++;
}

/* An export as a pointer of no particular type, cast to its own type by
 * the caller (FARPROC's return type differs between the widths). */
typedef void (*Export_Fn)(void);

static Export_Fn bind_export(HMODULE dll, const char *name) {
    FARPROC f = GetProcAddress(dll, name);
    if (!f) printf("FAIL export %s is missing\n", name);
    return (Export_Fn)f;
}

static const char *option(int argc, char **argv, const char *name) {
    size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0) return argv[i] + length;
    return NULL;
}

int main(int argc, char **argv) {
    const char *unit = option(argc, argv, "--unit-ip=");
    const char *mac = option(argc, argv, "--unit-mac=");
    const char *spare_mac = option(argc, argv, "--spare-mac=");
    const char *new_ip = option(argc, argv, "--new-ip=");
    if (!unit || !mac || !spare_mac || !new_ip) {
        fprintf(stderr, "usage: karvel-host --unit-ip=IP --unit-mac=MAC --spare-mac=MAC --new-ip=IP\n");
        return 2;
    }

    HMODULE dll = LoadLibraryA("Karvel.dll");
    if (!dll) {
        printf("FAIL LoadLibraryA(\"Karvel.dll\"): error %lu\n", GetLastError());
        return 1;
    }
    Open_Fn dv_open = (Open_Fn)bind_export(dll, "Dv_Open");
    OpenEx_Fn open_ex = (OpenEx_Fn)bind_export(dll, "Dv_OpenEx");
    Close_Fn dv_close = (Close_Fn)bind_export(dll, "Dv_Close");
    Version_Fn version = (Version_Fn)bind_export(dll, "Dv_Get_DllVersion");
    Set_Port_Fn set_port = (Set_Port_Fn)bind_export(dll, "Dv_Set_PortNo");
    Get_Port_Fn get_port = (Get_Port_Fn)bind_export(dll, "Dv_Get_PortNo");
    Get_Ip_Fn get_ip = (Get_Ip_Fn)bind_export(dll, "Dv_Get_IPAddress");
    Set_Ip_Fn set_ip = (Set_Ip_Fn)bind_export(dll, "_Dv_Set_IPAddress@12");
    Output_Fn output = (Output_Fn)bind_export(dll, "Dv_Output");
    Input_Fn input = (Input_Fn)bind_export(dll, "Dv_Input");
    InOut_Fn in_out = (InOut_Fn)bind_export(dll, "Dv_InOut");
    Raw_Fn raw = (Raw_Fn)bind_export(dll, "Gpio_InOuts");
    if (!dv_open || !open_ex || !dv_close || !version || !set_port || !get_port || !get_ip || !set_ip || !output ||
        !input || !in_out || !raw)
        return 1;
    /* The 32-bit DLL exports Dv_Set_IPAddress by its decorated name only;
     * the 64-bit one by its plain name too, both names for one function. */
    Export_Fn plain_set_ip = (Export_Fn)GetProcAddress(dll, "Dv_Set_IPAddress");
    if (sizeof(void *) == 4) expect(plain_set_ip == NULL, "Dv_Set_IPAddress has no plain name");
    else expect(plain_set_ip == (Export_Fn)set_ip, "Dv_Set_IPAddress is a second name of _Dv_Set_IPAddress@12");

    char text[64];
    int length = sizeof text;
    expect(version(text, &length) == 0 && strcmp(text, "Karvel.DLL Rev. 2.001") == 0 && length == 21,
           "Dv_Get_DllVersion gives \"Karvel.DLL Rev. 2.001\", 21");
    expect(get_port() == 10001, "Dv_Get_PortNo gives 10001 at load");
    expect(set_port(0) == ERR_ILLEGAL_INPUT_PARAMETER && get_port() == 10001, "Dv_Set_PortNo(0) is refused");
    expect(set_port(10005) == 0 && get_port() == 10005, "Dv_Set_PortNo(10005) is kept");

    char zeros[16] = {0};
    expect(open_ex(zeros) == 0, "Dv_OpenEx gives 0");
    expect(dv_close() == 0, "Dv_Close gives 0");
    expect(dv_open() == 0, "Dv_Open gives 0");

    char found[20];
    length = sizeof found;
    expect(get_ip(mac, found, &length) == 0 && strcmp(found, unit) == 0 && length == (int)strlen(unit),
           "Dv_Get_IPAddress finds the unit by its hardware address");

    int data = -1, status = -1;
    expect(output(unit, 0x55) == 0, "Dv_Output(0x55) gives 0");
    expect(input(unit, &data, &status) == 0 && data == 0x55 && status == 0, "Dv_Input reads 0x55, status 0");
    expect(in_out(unit, 0x0F, &data, &status) == 0 && data == 0x55 && status == 0,
           "Dv_InOut(0x0F) reads 0x55 and writes 0x0F");

    unsigned char replies[85];
    short count = 0;
    expect(raw(unit, 0x33, replies, &count) == 0 && count == 85, "Gpio_InOuts(0x33) hands back 85 bytes");
    expect(input(unit, &data, &status) == 0 && data == 0x33, "Dv_Input reads 0x33");

    int result = set_ip(spare_mac, new_ip, 24);
    printf("     _Dv_Set_IPAddress@12 returned %d\n", result);
    expect(result == 0, "_Dv_Set_IPAddress@12 gives the second unit its new address");
    /* The unit moves once the dialogue has ended (a real one restarts),
     * so the first exchange there is retried for a bounded while. */
    for (int tries = 0; tries < 50; tries++) {
        result = in_out(new_ip, 0x01, &data, &status);
        if (result == 0) break;
        Sleep(100);
    }
    printf("     Dv_InOut returned %d\n", result);
    expect(result == 0, "Dv_InOut reaches the unit at its new address");
    expect(dv_close() == 0, "Dv_Close gives 0");

    FreeLibrary(dll);
    printf("karvel-host: %d checks, %d failed\n", passes + failures, failures);
    return failures ? 1 : 0;
}
