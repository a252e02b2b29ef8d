// The version text and the data-port setting; these work in every state.
#include "karvel.h"
#include "karvel_version.h"
#include "state.h"

static const char VersionText[] = "Karvel.DLL Rev. " KARVEL_VERSION;

static int copy_version(char *buffer, int *length) {
    if (!length || *length == 0 || !buffer) return ERR_ILLEGAL_INPUT_PARAMETER;
    int capacity = *length;
    for (int i = 0; i < capacity; i++) {
        buffer[i] = VersionText[i];
        if (VersionText[i] == 0) {
            *length = i;
            return 0;
        }
    }
    // Cut text, or a negative capacity: no terminator, length unchanged.
    return 0;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Get_DllVersion(char *buffer, int *length) {
    Plat_Lock();
    int result = copy_version(buffer, length);
    Plat_Unlock();
    return result;
}

// A unit's data port has 16 bits: a larger value would reach it truncated.
extern "C" KARVEL_API int KARVEL_CALL Dv_Set_PortNo(int port) {
    if (port < 1 || port > 65535) return ERR_ILLEGAL_INPUT_PARAMETER;
    Plat_Lock();
    PortNumber = port;
    Plat_Unlock();
    return 0;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Get_PortNo(void) {
    Plat_Lock();
    int port = PortNumber;
    Plat_Unlock();
    return port;
}
