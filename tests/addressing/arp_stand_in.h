// An arp placed first on PATH for one test process: it writes its
// arguments, each in brackets, as one line of a file and then hands them
// to the real arp, so the static entry is still made. A prelude of shell
// lines may run first and add arguments to the line.
#ifndef KARVEL_TESTS_ADDRESSING_ARP_STAND_IN_H
#define KARVEL_TESTS_ADDRESSING_ARP_STAND_IN_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The first executable of that name on PATH, or "".
inline std::string program_on_path(const std::string &name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

class ArpStandIn {
public:
    explicit ArpStandIn(const std::string &prelude = "") {
        char dir[] = "/tmp/karvel-arp-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        std::string real = program_on_path("arp");
        std::ofstream script(dir_ + "/arp");
        script << "#!/bin/sh\n"
               << prelude << "line=$(printf '[%s]' \"$@\")\n"
               << "echo \"$line\" >> " << calls_path() << "\n"
               << (real.empty() ? "exit 0\n" : "exec " + real + " \"$@\"\n");
        script.close();
        chmod((dir_ + "/arp").c_str(), 0755);
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    ~ArpStandIn() {
        if (dir_.empty()) return;
        setenv("PATH", old_path_.c_str(), 1);
        unlink(calls_path().c_str());
        unlink(go_path().c_str());
        unlink((dir_ + "/arp").c_str());
        rmdir(dir_.c_str());
    }
    ArpStandIn(const ArpStandIn &) = delete;
    ArpStandIn &operator=(const ArpStandIn &) = delete;

    bool ready() const { return !dir_.empty(); }
    std::string calls_path() const { return dir_ + "/calls"; }
    // A file that a prelude may wait for ("$0.go" in the script).
    std::string go_path() const { return dir_ + "/arp.go"; }

    // The calls so far, once there are at least `count` of them; the
    // stand-in runs detached, so this waits for it (at most 5 s).
    std::vector<std::string> calls(size_t count) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::vector<std::string> lines;
            std::ifstream file(calls_path());
            for (std::string line; std::getline(file, line);) lines.push_back(line);
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::string dir_;
    std::string old_path_;
};

#endif
