// write_outputs: switches a unit's relay outputs, through karvel.hpp.
// Usage: write_outputs IP VALUE   (VALUE 0 to 127, bit 0 = channel 1)
#include <cstdio>
#include <cstdlib>

#include <karvel.hpp>

int main(int argc, char **argv) {
    // A typo must not switch the outputs: only a whole number 0 to 127,
    // decimal or hexadecimal after 0x, is sent.
    const char *text = argc == 3 ? argv[2] : "";
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    long value = argc == 3 ? std::strtol(text, &end, hex ? 16 : 10) : -1;
    if (argc != 3 || end == text || *end || value < 0 || value > 127) {
        std::fprintf(stderr, "usage: write_outputs IP VALUE\n");
        return 2;
    }
    try {
        karvel::session k;
        k.unit(argv[1]).output((int)value);
        std::printf("outputs set to 0x%02lX\n", value);
    } catch (const karvel::error &e) {
        std::fprintf(stderr, "write_outputs: %s\n", e.what());
        return 1;
    }
    return 0;
}
