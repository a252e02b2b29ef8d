// Stand-ins for the system's arp and pkexec, placed in the system folders
// of a mount namespace that the calling thread enters for the stand-in's
// life (an overlay on each folder, so the real one is never touched), and
// programs of the same names planted first on PATH that must never run.
// The system stand-ins write their arguments, each in brackets, as one
// line of a file; arp keeps the environment it was started with and then
// hands its arguments to the real arp, so the static entry is still made.
// A prelude of shell lines may run first and add arguments to the line.
#ifndef KARVEL_TESTS_ADDRESSING_ARP_STAND_IN_H
#define KARVEL_TESTS_ADDRESSING_ARP_STAND_IN_H

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ArpStandIn {
public:
    // The folders the library takes system programs from, in its order.
    static std::vector<std::string> system_folders() { return {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}; }

    // How the system folders are arranged for one test.
    enum class Arp { stand_in, absent };

    explicit ArpStandIn(const std::string &prelude = "", Arp arp = Arp::stand_in, bool system_pkexec = false) {
        char dir[] = "/tmp/karvel-arp-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        chmod(dir, 0755);
        std::string real = system_program("arp");
        if (!real.empty()) std::filesystem::copy_file(real, dir_ + "/arp.real");
        // A file that anyone may append to: pkexec's test runs the
        // programs unprivileged.
        for (const std::string &file : {calls_path(), environment_path()}) {
            std::ofstream(file).close();
            chmod(file.c_str(), 0666);
        }
        mkdir((dir_ + "/planted").c_str(), 0755);
        for (const char *name : {"arp", "pkexec"})
            write_script(dir_ + "/planted/" + name,
                         "echo '[planted " + std::string(name) + "]' >> " + calls_path() + "\n");
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir_ + "/planted:" + old_path_).c_str(), 1);
        if (!enter_namespace()) return;

        std::string arp_folder = overlay(system_folders()[0]);
        if (arp == Arp::absent) {
            for (const std::string &folder : system_folders()) unlink((overlay(folder) + "/arp").c_str());
        } else {
            write_script(arp_folder + "/arp", prelude + "line=$(printf '[%s]' \"$@\")\n" + "echo \"$line\" >> " +
                                                  calls_path() + "\n" + "tr '\\0' '\\n' < /proc/$$/environ > " +
                                                  environment_path() + "\n" +
                                                  (real.empty() ? "exit 0\n" : "exec " + dir_ + "/arp.real \"$@\"\n"));
        }
        if (system_pkexec)
            write_script(overlay("/usr/bin") + "/pkexec", std::string("line=$(printf '[%s]' pkexec \"$@\")\n") +
                                                              "echo \"$line\" >> " + calls_path() + "\n" +
                                                              "exec \"$@\"\n");
        ready_ = mounted_;
    }
    ~ArpStandIn() {
        if (dir_.empty()) return;
        if (original_namespace_ >= 0) {
            setns(original_namespace_, CLONE_NEWNS);
            close(original_namespace_);
        }
        setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ArpStandIn(const ArpStandIn &) = delete;
    ArpStandIn &operator=(const ArpStandIn &) = delete;

    bool ready() const { return ready_; }
    std::string calls_path() const { return dir_ + "/calls"; }
    std::string environment_path() const { return dir_ + "/environment"; }
    // A file that a prelude may wait for ("$GO" in the script).
    std::string go_path() const { return dir_ + "/arp.go"; }

    // The calls so far, once there are at least `count` of them; the
    // stand-in runs detached, so this waits for it (at most 5 s).
    std::vector<std::string> calls(size_t count) const { return lines(calls_path(), count); }

    // The environment the system's arp was started with, one entry a line.
    std::set<std::string> environment() const {
        std::vector<std::string> entries = lines(environment_path(), 1);
        return std::set<std::string>(entries.begin(), entries.end());
    }

private:
    // The first system folder's program of that name, or "".
    static std::string system_program(const std::string &name) {
        for (const std::string &folder : system_folders()) {
            std::string path = folder + "/" + name;
            if (access(path.c_str(), X_OK) == 0) return path;
        }
        return "";
    }

    static std::vector<std::string> lines(const std::string &path, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::vector<std::string> found;
            std::ifstream file(path);
            for (std::string line; std::getline(file, line);) found.push_back(line);
            if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void write_script(const std::string &path, const std::string &body) {
        std::ofstream script(path);
        script << "#!/bin/sh\nGO=" << go_path() << "\n" << body;
        script.close();
        chmod(path.c_str(), 0755);
    }

    // This thread's own mount namespace, whose mounts reach no other.
    bool enter_namespace() {
        original_namespace_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        return original_namespace_ >= 0 && unshare(CLONE_NEWNS) == 0 &&
               mount("none", "/", "none", MS_REC | MS_SLAVE, nullptr) == 0;
    }

    // The folder (its real path) with an overlay whose changes stay in
    // the test's directory; made once per folder.
    std::string overlay(const std::string &folder) {
        char resolved[PATH_MAX];
        if (!realpath(folder.c_str(), resolved)) return folder;
        std::string real = resolved;
        if (overlaid_.insert(real).second) {
            std::string layer = dir_ + "/layer" + std::to_string(overlaid_.size());
            mkdir(layer.c_str(), 0755);
            mkdir((layer + "/upper").c_str(), 0755);
            mkdir((layer + "/work").c_str(), 0755);
            std::string options = "lowerdir=" + real + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
            if (mount("overlay", real.c_str(), "overlay", 0, options.c_str()) != 0) mounted_ = false;
        }
        return real;
    }

    std::string dir_;
    std::string old_path_;
    std::set<std::string> overlaid_;
    int original_namespace_ = -1;
    bool mounted_ = true;
    bool ready_ = false;
};

#endif
