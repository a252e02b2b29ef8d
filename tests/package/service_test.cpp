// karveld.service as `cmake --install` leaves it: ExecStart names the
// binary under the prefix given at install time, the secrets come in as
// systemd credentials, and the sandbox is as tight as the daemon allows.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "shell.h"

namespace {

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unit's settings, key to values in order; comment lines apart.
struct Unit {
    std::multimap<std::string, std::string> keys;
    std::vector<std::string> comments;

    explicit Unit(const std::string &text) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '[') continue;
            if (line[0] == '#' || line[0] == ';') {
                comments.push_back(line);
                continue;
            }
            size_t eq = line.find('=');
            if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    std::string value(const std::string &key) const {
        auto [from, to] = keys.equal_range(key);
        std::string all;
        for (auto k = from; k != to; ++k) all += (all.empty() ? "" : "|") + k->second;
        return from == to ? "(missing)" : all;
    }
};

// A directory of the test's own, which it installs into.
class Service : public testing::Test {
protected:
    Service() {
        char tmpl[] = "/tmp/karvel-service-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Service() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Installs the build at prefix (below destdir when given); the unit's path.
    std::string install(const std::string &prefix, const std::string &destdir = "") {
        std::string out;
        std::string env = destdir.empty() ? "" : "DESTDIR='" + destdir + "' ";
        EXPECT_EQ(run(env + "cmake --install " KARVEL_BUILD_DIR " --prefix '" + prefix + "'", &out), 0) << out;
        return destdir + prefix + "/lib/systemd/system/karveld.service";
    }
    std::string dir_;
};

TEST_F(Service, ExecStartNamesTheBinaryUnderTheInstallPrefix) {
    ASSERT_FALSE(dir_.empty());
    // A prefix of the install's own, and a packager's DESTDIR, which is not
    // where the binary runs from.
    struct Case {
        std::string prefix, destdir;
    } cases[] = {{dir_ + "/opt/karvel", ""}, {"/opt/karvel", dir_ + "/root"}};
    for (const Case &c : cases) {
        std::string path = install(c.prefix, c.destdir);
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        Unit unit(read_text(path));
        EXPECT_EQ(unit.value("ExecStart"), c.prefix + "/bin/karveld --config /etc/karvel/karveld.toml") << path;
        EXPECT_TRUE(std::filesystem::exists(c.destdir + c.prefix + "/bin/karveld"));
    }
}

TEST_F(Service, TheDaemonHasItsDirectoriesFilesAndWatchdog) {
    ASSERT_FALSE(dir_.empty());
    std::string path = install(dir_ + "/usr");
    Unit unit(read_text(path));
    const std::map<std::string, std::string> expected = {
        {"Type", KARVELD_SYSTEMD ? "notify" : "simple"},
        {"DynamicUser", "yes"},
        // The daemon's own state and the history's default place.
        {"StateDirectory", "karveld karvel"},
        {"ConfigurationDirectory", "karvel"},
        {"LimitNOFILE", "65536"},
        // Without libsystemd nothing would keep the watchdog quiet.
        {"WatchdogSec", KARVELD_SYSTEMD ? "30s" : "(missing)"},
    };
    for (const auto &[key, value] : expected) EXPECT_EQ(unit.value(key), value) << key;
}

TEST_F(Service, TheSandboxIsTight) {
    ASSERT_FALSE(dir_.empty());
    std::string path = install(dir_ + "/usr");
    Unit unit(read_text(path));
    const std::map<std::string, std::string> expected = {
        {"UMask", "0077"},
        {"CapabilityBoundingSet", ""},
        {"AmbientCapabilities", ""},
        {"NoNewPrivileges", "yes"},
        {"SystemCallFilter", "@system-service|~@privileged @resources"},
        {"SystemCallArchitectures", "native"},
        {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX AF_NETLINK"},
        {"ProtectSystem", "strict"},
        {"ProtectHome", "yes"},
        {"ProtectProc", "invisible"},
        {"ProcSubset", "pid"},
        {"ProtectClock", "yes"},
        {"ProtectHostname", "yes"},
        {"ProtectKernelLogs", "yes"},
        {"ProtectKernelTunables", "yes"},
        {"ProtectKernelModules", "yes"},
        {"ProtectControlGroups", "yes"},
        {"PrivateUsers", "yes"},
        {"PrivateMounts", "yes"},
        {"PrivateDevices", "yes"},
        {"PrivateTmp", "yes"},
        {"RestrictRealtime", "yes"},
        {"RestrictNamespaces", "yes"},
        {"LockPersonality", "yes"},
        {"MemoryDenyWriteExecute", "yes"},
        {"SystemCallErrorNumber", "EPERM"},
    };
    for (const auto &[key, value] : expected) EXPECT_EQ(unit.value(key), value) << key;

    // systemd's own figure for the sandbox, and no line that it ignores.
    std::string out;
    if (run("command -v systemd-analyze", &out) != 0) GTEST_SKIP() << "no systemd-analyze here";
    ASSERT_EQ(run("systemd-analyze security --offline=yes '" + path + "'", &out), 0) << out;
    EXPECT_EQ(out.find("ignoring"), std::string::npos) << out;
    const std::string overall = "Overall exposure level for karveld.service: ";
    size_t at = out.find(overall);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::stod(out.substr(at + overall.size())), 2.0) << out;
}

// The secrets' credentials: in the unit as lines to switch on, and named
// alike in the settings and the drop-in that docs/DEPLOY.md gives.
TEST_F(Service, SecretsComeInAsCredentials) {
    ASSERT_FALSE(dir_.empty());
    Unit unit(read_text(install(dir_ + "/usr")));
    std::string deploy = read_text(KARVEL_SOURCE_DIR "/docs/DEPLOY.md");
    const std::map<std::string, std::string> credentials = {
        {"mqtt-password", "password_file"},
        {"web-token", "token_file"},
        {"web-readonly-token", "readonly_token_file"},
    };
    for (const auto &[name, setting] : credentials) {
        std::string line;
        for (const std::string &c : unit.comments)
            if (c.rfind("#LoadCredential=" + name + ":/etc/karvel/", 0) == 0) line = c.substr(1);
        ASSERT_FALSE(line.empty()) << name;
        EXPECT_NE(deploy.find("\n" + line + "\n"), std::string::npos) << line;
        EXPECT_NE(deploy.find(setting + " = \"credential:" + name + "\""), std::string::npos) << setting;
    }
    // Nothing switched on by default: not every site has every secret.
    EXPECT_EQ(unit.value("LoadCredential"), "(missing)");
}

} // namespace
