// Private test networks for programs that talk to simulated units. The
// calling process first enters a network namespace of its own (the
// client side); each network is a bridge there with the client's address,
// and each unit gets a namespace of its own joined to that bridge by a
// veth pair that carries the unit's hardware address. Nothing here can
// reach the machine's own network. Needs root.
#ifndef KARVEL_SIM_TESTNET_H
#define KARVEL_SIM_TESTNET_H

#include <string>
#include <vector>

namespace karvel_sim {

// Moves the calling process (call it before any thread starts) into a
// fresh network namespace with loopback up. False and a message on failure.
bool enter_private_network(std::string *error = nullptr);

// Runs argv (argv[0] found on PATH), waits, returns its exit status (or -1).
int run_command(const std::vector<std::string> &argv, bool quiet = true);

class TestNet {
public:
    TestNet();
    ~TestNet();
    TestNet(const TestNet &) = delete;
    TestNet &operator=(const TestNet &) = delete;

    // A network on the client side: client_cidr such as "192.168.1.1/24".
    // Returns its index, or -1.
    int add_network(const std::string &client_cidr);

    // A unit namespace on network `network` with address unit_ip (the
    // network's prefix length) and hardware address mac ("00:20:4A:E0:57:57"
    // or with '-'). Returns the namespace name, or "" on failure.
    std::string add_unit(int network, const std::string &unit_ip, const std::string &mac);

    // Makes ip an address where packets go out on `network` and nothing
    // ever answers (a permanent neighbour entry to an absent hardware address).
    // Add a unit to the network first: a bridge without a port has no
    // carrier, and a connection attempt there fails at once instead.
    bool add_silent_address(int network, const std::string &ip);

    // Adds another address to a unit namespace (several units in one).
    bool add_unit_address(const std::string &unit_ns, const std::string &ip_cidr);

    std::string bridge_name(int network) const;
    const std::vector<std::string> &unit_namespaces() const { return units_; }
    const std::string &last_error() const { return error_; }

private:
    std::string prefix_;
    std::vector<std::string> bridges_;
    std::vector<int> prefix_lengths_;
    std::vector<std::string> units_;
    std::string error_;
    bool run(const std::vector<std::string> &argv);
};

// Moves the calling thread into the named network namespace (as made by
// TestNet). Sockets the thread creates afterwards live there.
bool enter_namespace(const std::string &name, std::string *error = nullptr);

} // namespace karvel_sim

#endif
