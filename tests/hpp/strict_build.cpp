// Every inline function of karvel.hpp instantiated, so that the strict
// warnings of this file's build (tests/hpp/CMakeLists.txt) see them all:
// the header is compiled inside users' code, and its warnings are theirs.
#include "karvel.hpp"

int karvel_hpp_strict_build() {
    std::error_code ec;
    karvel::session k(ec, karvel::open_mode::without_network_list);
    karvel::unit u = k.unit("127.0.0.1");
    u.output(1, ec);
    int sum = u.input(ec).data + u.inout(2, ec).status + u.raw(3, ec).count;
    sum += static_cast<int>(std::strlen(k.find("00-20-4a-e0-57-57", ec).c_str()));
    k.set_address("00-20-4A-E0-57-57", "127.0.0.2", 8, ec);
    k.set_address("00-20-4A-E0-57-57", "127.0.0.2", 8, 10001, ec);
    sum += static_cast<int>(std::strlen(karvel::version().c_str()));
    sum += karvel::ip_text_problem("1.2.3.4") ? 1 : 0;
    sum += static_cast<int>(karvel::category().message(ERR_SENDERR).size());
    sum += static_cast<int>(std::strlen(karvel::kind_name(karvel::channel_kind::relay)));
    try {
        u.output(1);
        karvel::session other;
        other.find("00-20-4A-E0-57-57");
        other.set_address("00-20-4A-E0-57-57", "127.0.0.2", 8);
        sum += u.input().data + u.inout(1).data + u.raw(1).count;
    } catch (const karvel::error &e) {
        sum += e.code().value();
    }
    return sum;
}
