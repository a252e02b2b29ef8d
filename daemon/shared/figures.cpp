#include "figures.h"

namespace karveld {

void Figures::answered(const std::string &source, int result) {
    ++commands[{source, karvel::engine::code_name(result)}];
}

} // namespace karveld
