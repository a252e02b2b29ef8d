#include "neighbour.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace karveld {

std::string neighbour_mac(const std::string &ip, const std::string &table) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, flags, mac;
        if (!(fields >> address >> type >> flags >> mac) || address != ip) continue;
        // 0x2: a complete entry; an incomplete one holds zeros.
        if (std::stoul(flags, nullptr, 16) & 0x2 && mac.size() == 17 && mac != "00:00:00:00:00:00") {
            for (char &c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return mac;
        }
    }
    return "";
}

} // namespace karveld
