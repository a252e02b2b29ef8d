/*
 * Builds throwaway networks out of Linux bridges, veth pairs and network namespaces by running the
 * ip command. add_network() makes a bridge that carries the client's address and returns its
 * index, which add_unit() then needs to attach a namespace with its own address and hardware
 * address. TestNet::run() keeps the text of a failed command in error_, and the destructor deletes
 * what was created. The two enter functions move only the calling thread into another namespace.
 */
#include "testnet.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

extern char **environ;

namespace karvel_sim {

namespace {

// Atomic, so that objects made on different threads of one process still get different names.
std::atomic<int> net_counter{0};

std::string dash_to_colon(std::string mac) {
    for (char &c : mac)
        if (c == '-') c = ':';
    return mac;
}

} // namespace

// Runs a program without a shell and waits for it. Returns its exit status, or -1 if it could not
// be started or awaited or was ended by a signal. argv must hold at least the program name.
int run_command(const std::vector<std::string> &argv, bool quiet) {
    std::vector<char *> args;
    // The pointers borrow argv's strings, and the list must end with a null pointer.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait; without the retry the child's status would be lost.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool enter_private_network(std::string *error) {
    if (unshare(CLONE_NEWNET) != 0) {
        if (error) *error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno) + " (needs root)";
        return false;
    }
    // Loopback starts down in a new namespace. The child inherits this thread's namespace, so the
    // command acts on the new one.
    if (run_command({"ip", "link", "set", "lo", "up"}) != 0) {
        if (error) *error = "cannot bring up loopback (is iproute2 installed?)";
        return false;
    }
    return true;
}

// Sockets belong to the namespace they are created in, so a thread has to call this before opening
// them, as server_main() does.
bool enter_namespace(const std::string &name, std::string *error) {
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    int rc = setns(fd, CLONE_NEWNET);
    // Saved because close() may overwrite errno.
    int saved = errno;
    close(fd);
    if (rc != 0) {
        if (error) *error = "setns " + name + ": " + strerror(saved);
        return false;
    }
    return true;
}

// Process 4321 gets "k4321x0" for its first object, which leaves room within the 15 characters
// Linux allows for an interface name.
TestNet::TestNet() { prefix_ = "k" + std::to_string(getpid()) + "x" + std::to_string(net_counter++); }

// Veth pairs need no step of their own: they vanish with the namespace that holds one end.
TestNet::~TestNet() {
    for (const std::string &ns : units_) run_command({"ip", "netns", "del", ns});
    for (const std::string &br : bridges_) run_command({"ip", "link", "del", br});
}

bool TestNet::run(const std::vector<std::string> &argv) {
    if (run_command(argv) == 0) return true;
    error_.clear();
    for (const std::string &a : argv) error_ += (error_.empty() ? "" : " ") + a;
    error_ = "command failed: " + error_;
    return false;
}

std::string TestNet::bridge_name(int network) const {
    return network >= 0 && network < (int)bridges_.size() ? bridges_[network] : std::string();
}

int TestNet::add_network(const std::string &client_cidr) {
    size_t slash = client_cidr.find('/');
    if (slash == std::string::npos) {
        error_ = "address needs a prefix length: " + client_cidr;
        return -1;
    }
    std::string br = prefix_ + "b" + std::to_string(bridges_.size());
    if (!run({"ip", "link", "add", br, "type", "bridge", "forward_delay", "0"})) return -1;
    // Recorded as soon as the bridge exists, so the destructor removes it even if a later step
    // fails. The prefix length goes in under the same index.
    bridges_.push_back(br);
    prefix_lengths_.push_back(std::stoi(client_cidr.substr(slash + 1)));
    if (!run({"ip", "addr", "add", client_cidr, "dev", br}) || !run({"ip", "link", "set", br, "up"})) return -1;
    return (int)bridges_.size() - 1;
}

std::string TestNet::add_unit(int network, const std::string &unit_ip, const std::string &mac) {
    if (network < 0 || network >= (int)bridges_.size()) {
        error_ = "no such network";
        return "";
    }
    std::string tag = std::to_string(units_.size());
    std::string ns = prefix_ + "u" + tag;
    std::string client_end = prefix_ + "c" + tag;
    std::string unit_end = prefix_ + "v" + tag;
    run_command({"ip", "netns", "del", ns});
    if (!run({"ip", "netns", "add", ns})) return "";
    units_.push_back(ns);
    std::string cidr = unit_ip + "/" + std::to_string(prefix_lengths_[network]);
    // The chain stops at the first failure. The unit's end must be inside the namespace before the
    // "-n" commands can configure it.
    bool ok = run({"ip", "link", "add", client_end, "type", "veth", "peer", "name", unit_end}) &&
              run({"ip", "link", "set", client_end, "master", bridges_[network]}) &&
              run({"ip", "link", "set", client_end, "up"}) && run({"ip", "link", "set", unit_end, "netns", ns}) &&
              run({"ip", "-n", ns, "link", "set", unit_end, "address", dash_to_colon(mac)}) &&
              run({"ip", "-n", ns, "addr", "add", cidr, "dev", unit_end}) &&
              run({"ip", "-n", ns, "link", "set", unit_end, "up"}) && run({"ip", "-n", ns, "link", "set", "lo", "up"});
    return ok ? ns : "";
}

bool TestNet::add_unit_address(const std::string &unit_ns, const std::string &ip_cidr) {
    // "k4321x0u2" gives tag "2" and so the interface "k4321x0v2"; the prefix itself contains no
    // 'u'.
    std::string tag = unit_ns.substr(unit_ns.rfind('u') + 1);
    return run({"ip", "-n", unit_ns, "addr", "add", ip_cidr, "dev", prefix_ + "v" + tag});
}

bool TestNet::add_silent_address(int network, const std::string &ip) {
    if (network < 0 || network >= (int)bridges_.size()) {
        error_ = "no such network";
        return false;
    }
    // The fixed neighbour entry spares the client the ARP lookup, so packets leave for a hardware
    // address and get no answer, instead of failing early as unreachable.
    return run(
        {"ip", "neigh", "replace", ip, "lladdr", "02:00:00:00:00:01", "dev", bridges_[network], "nud", "permanent"});
}

} // namespace karvel_sim
