// The host's neighbour table as karveld.service leaves it to the daemon:
// with ProcSubset=pid, /proc holds processes only, and the table is there
// through the daemon's own process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/neighbour.h"
#include "testnet.h"

TEST(DaemonNeighbour, TheTableIsReadInsideTheServicesProc) {
    karvel_sim::TestNet net;
    int n = net.add_network("192.168.50.1/24");
    ASSERT_GE(n, 0) << net.last_error();
    ASSERT_EQ(karvel_sim::run_command({"ip", "neigh", "replace", "192.168.50.20", "lladdr", "00:20:4a:00:32:14", "dev",
                                       net.bridge_name(n), "nud", "permanent"}),
              0);
    EXPECT_EQ(karveld::neighbour_mac("192.168.50.20"), "00-20-4A-00-32-14");
    EXPECT_EQ(karveld::neighbour_mac("192.168.50.21"), "");

    // A child with a /proc of the service's kind, in a mount namespace of its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid,hidepid=invisible") != 0)
            _exit(2);
        _exit(karveld::neighbour_mac("192.168.50.20") == "00-20-4A-00-32-14" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no such /proc here, 1: the table was not found";
}
