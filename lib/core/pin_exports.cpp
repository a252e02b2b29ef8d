// The four pin-control exports, each under the library's lock. Their
// bodies are pins/relay_io.cpp's, compiled there under the internal names
// below (lib/CMakeLists.txt), so that every export holds the lock from
// entry to return.
#include "karvel.h"
#include "platform/platform.h"

extern "C" {
int KARVEL_CALL Pin_Output(const char *ip_text, int value);
int KARVEL_CALL Pin_Input(const char *ip_text, int *data, int *status);
int KARVEL_CALL Pin_InOut(const char *ip_text, int value, int *data, int *status);
int KARVEL_CALL Pin_Gpio_InOuts(const char *ip_text, int value, unsigned char *buffer, short *count);
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Output(const char *ip_text, int value) {
    Plat_Lock();
    int result = Pin_Output(ip_text, value);
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Input(const char *ip_text, int *data, int *status) {
    Plat_Lock();
    int result = Pin_Input(ip_text, data, status);
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_InOut(const char *ip_text, int value, int *data, int *status) {
    Plat_Lock();
    int result = Pin_InOut(ip_text, value, data, status);
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Gpio_InOuts(const char *ip_text, int value, unsigned char *buffer,
                                                   short *count) {
    Plat_Lock();
    int result = Pin_Gpio_InOuts(ip_text, value, buffer, count);
    Plat_Unlock();
    return result;
}
