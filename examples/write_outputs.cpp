// write_outputs: switches a unit's relay outputs, through karvel.hpp.
// Usage: write_outputs IP VALUE   (VALUE 0 to 127, bit 0 = channel 1)
#include <cstdio>
#include <cstdlib>

#include <karvel.hpp>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_outputs IP VALUE\n");
        return 2;
    }
    try {
        karvel::session k;
        k.unit(argv[1]).output((int)std::strtol(argv[2], nullptr, 0));
        std::printf("outputs set to 0x%02lX\n", std::strtol(argv[2], nullptr, 0));
    } catch (const karvel::error &e) {
        std::fprintf(stderr, "write_outputs: %s\n", e.what());
        return 1;
    }
    return 0;
}
