// The window demo of make demo (scripts/demo-sample.sh): inside a test
// network of its own, beside the simulated unit of the window's defaults,
// it runs the sample program and prints the unit's lines until the window
// closes.
//   sample_window_demo KARVELSAMPLE
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_network.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sample_window_demo KARVELSAMPLE\n");
        return 2;
    }
    SampleNetwork network;
    auto print = [](const std::string &line) {
        printf("unit: %s\n", line.c_str());
        fflush(stdout);
    };
    if (!network.enter_and_start(print)) return 1;
    printf("A simulated unit stands at 192.168.1.10 (00-20-4A-E0-57-57); close the window to end.\n");
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        execl(argv[1], argv[1], static_cast<char *>(nullptr));
        perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
