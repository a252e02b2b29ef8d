// karveld's command line: a bad configuration is exit 2 with every error,
// never a half-started daemon; a good one starts and ends at SIGTERM.
#include "daemon_fixture.h"

class DaemonCli : public DaemonFixture {};

TEST_F(DaemonCli, CheckConfigReportsEveryErrorAndExits2) {
    std::string path = write_file("bad.toml", "[mqtt]\nurl = \"ftp://x\"\n[[unit]]\nip = \"1.2.3\"\nfan = 1\n");
    KarveldRun r = run_karveld({"--check-config", "--config", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(path + ":2: url must start with"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(path + ":4: ip must be"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(path + ":5: unknown key \"fan\""), std::string::npos) << r.output;
}

TEST_F(DaemonCli, ABadConfigurationNeverStartsTheDaemon) {
    std::string path = write_file("bad.toml", "[[unit]]\nip = \"1.2.3.4\"\npoll_ms = -5\n");
    KarveldRun r = run_karveld({"--config", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(path + ":3: poll_ms"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("started"), std::string::npos) << r.output;
    EXPECT_EQ(run_karveld({"--config", dir() + "/missing.toml"}).status, 2);
}

TEST_F(DaemonCli, CheckConfigSaysAGoodFileIsGood) {
    std::string path = write_file("good.toml", "[mqtt]\nenabled = false\n" + unit_section("a", "192.168.50.10"));
    KarveldRun r = run_karveld({"--check-config", "--config", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("the configuration is good (1 units)"), std::string::npos) << r.output;
}

TEST_F(DaemonCli, VersionAndHelp) {
    KarveldRun v = run_karveld({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.output.rfind("karveld ", 0), 0u) << v.output;
    KarveldRun h = run_karveld({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.output.find("--check-config"), std::string::npos);
    EXPECT_EQ(run_karveld({"--no-such-option"}).status, 2);
}

TEST_F(DaemonCli, SigtermAndSigintEndItCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        Karveld &d = start_daemon("[mqtt]\nenabled = false\n");
        d.signal(sig);
        EXPECT_EQ(d.wait(), 0) << d.output();
        EXPECT_NE(d.output().find("stopping"), std::string::npos);
    }
}
