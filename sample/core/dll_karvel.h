// The binding of the library, loaded at the first call of any export, each
// export looked up by its plain name at its own first call and kept.
// Bind() says whether an export can be called; when not, it gives the line
// to log, which names the library or the export and the system's reason.
#ifndef KARVEL_SAMPLE_DLL_KARVEL_H
#define KARVEL_SAMPLE_DLL_KARVEL_H

#include <stdint.h>

#include <string>

#include "karvel.h"
#include "platform.h"
#include "text.h"

enum class Export {
    Dv_Open,
    Dv_Close,
    Dv_Get_DllVersion,
    Dv_Set_PortNo,
    Dv_Get_PortNo,
    Dv_Get_IPAddress,
    Dv_Output,
    Dv_Input,
    Dv_InOut,
    count
};

class DLL_Karvel {
public:
    explicit DLL_Karvel(std::string file);
    DLL_Karvel(const DLL_Karvel &) = delete;
    DLL_Karvel &operator=(const DLL_Karvel &) = delete;

    bool Bind(Export which, Text *failure);

    // Each export, called only after Bind() gave true for it. Text buffers
    // are 100 characters; the length is 100 on entry.
    int32_t Dv_Open();
    int32_t Dv_Get_DllVersion(Text &buffer, int32_t &length);
    int32_t Dv_Set_PortNo(int32_t port);
    int32_t Dv_Get_PortNo();
    int32_t Dv_Get_IPAddress(const Text &mac, Text &buffer, int32_t &length);
    int32_t Dv_Output(const Text &ip, int32_t data);
    int32_t Dv_Input(const Text &ip, int32_t &data, int32_t &status);
    int32_t Dv_InOut(const Text &ip, int32_t data, int32_t &received, int32_t &status);

private:
    std::string file_;
    void *library_ = nullptr;
    Library_Proc procs_[static_cast<int>(Export::count)] = {};

    template <typename F> F proc(Export which) { return reinterpret_cast<F>(procs_[static_cast<int>(which)]); }
};

constexpr int32_t TEXT_BUFFER_LENGTH = 100;

#endif
