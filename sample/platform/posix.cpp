// The sample program's platform on Linux: dlopen, UTF-8 as the 8-bit
// encoding of the library's texts, and the C library's clock.
#include <dlfcn.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

const char *Library_File_Name() { return "libKarvel.so"; }

static std::string Executable_Directory() {
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so the directory string below is built from the returned
    // count.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    std::string directory(path, static_cast<size_t>(n));
    // Keeps the trailing slash so that a file name can be appended directly: "/opt/x/sample" gives
    // "/opt/x/".
    return directory.substr(0, directory.rfind('/') + 1);
}

// Tries the linker's own search first, then the executable's folder for a name without a slash.
// The reason describes the first attempt and stays set even if the second succeeds, so the
// returned pointer decides.
void *Library_Load(const std::string &file, Text *reason) {
    void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library) return library;
    // Read before the second dlopen, which can replace the message.
    const char *first = dlerror();
    *reason = From_Utf8(first ? first : "");
    if (file.find('/') != std::string::npos) return nullptr;
    library = dlopen((Executable_Directory() + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    return library;
}

Library_Proc Library_Symbol(void *library, const char *name, Text *reason) {
    // Clears an earlier error, so that the dlerror below can speak only of this lookup.
    dlerror();
    void *symbol = dlsym(library, name);
    if (symbol) return reinterpret_cast<Library_Proc>(symbol);
    const char *error = dlerror();
    *reason = From_Utf8(error ? error : "not found");
    return nullptr;
}

std::string To_Ansi(const Text &text) { return To_Utf8(text); }

Text From_Ansi(const char *bytes, size_t count) { return From_Utf8(std::string_view(bytes, count)); }

Text Time_Of_Day_Text() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buffer[64];
    size_t n = strftime(buffer, sizeof buffer, "%X", &local);
    return From_Utf8(std::string_view(buffer, n));
}

float Day_Clock() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    // 01:02:03.5 gives 3723.5. The sum is made in double; as a float it has steps of 1/128 second
    // late in the day.
    double seconds =
        local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(now.tv_nsec) / 1e9;
    return static_cast<float>(seconds);
}
