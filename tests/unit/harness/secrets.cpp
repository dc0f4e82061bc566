// The harness's syslog secret check: registered secrets, and the check that fails a run whose
// syslog carries one of them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fixtures/harness.h"

namespace {

// Runs the check on dir's syslog.log and secrets.list; shellPrefix comes before it.
std::string RunCheck(const std::string& dir, int* status, const std::string& shellPrefix = "") {
    std::string out;
    *status = velmtest::Sh(
        shellPrefix + "/usr/bin/python3 " +
            velmtest::ShellQuote(std::string(VELMTEST_SOURCE_DIR) + "/tests/harness/check_secrets.py") + " " +
            velmtest::ShellQuote(dir + "/no-socket") + " " + velmtest::ShellQuote(dir + "/syslog.log") + " " +
            velmtest::ShellQuote(dir + "/secrets.list") + " 2>&1",
        &out);
    return out;
}

std::string Check(const std::string& log, const std::string& secrets, int* status) {
    const std::string dir = velmtest::MakeFixtureDir("secret-check");
    EXPECT_TRUE(velmtest::WriteFile(dir + "/syslog.log", log));
    EXPECT_TRUE(velmtest::WriteFile(dir + "/secrets.list", secrets));
    return RunCheck(dir, status);
}

TEST(SecretCheck, FailsARunWhoseSyslogCarriesARegisteredSecret) {
    const struct {
        const char* name;
        std::string log;
        std::string secrets;
        int status;
    } cases[] = {
        {"a token in a line", "<11>x: cloud:1 ok\n<11>x: cloud:2 Bearer tok-LEAK-123456 refused\n", "tok-LEAK-123456\n",
         1},
        {"a session URL", "<11>x: onedrive:9 Retry https://up.example.test/s/SESSION-abcdef\n",
         "https://up.example.test/s/SESSION-abcdef\n", 1},
        {"no secret in the log", "<11>x: cloud:1 Failed to refresh token, error=invalid_grant\n",
         "tok-LEAK-123456\nvelmpass1\n", 0},
        {"short texts are not checked", "<11>x: cloud:1 at-1\n", "at-1\n", 0},
        // The log is read in pieces of 1 MiB: a secret across the cut of a longer line.
        {"a secret across a cut", "<11>x: " + std::string((1 << 20) - 12, 'a') + "tok-LEAK-123456\n",
         "tok-LEAK-123456\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const std::string out = Check(c.log, c.secrets, &status);
        EXPECT_EQ(status, c.status) << out;
        if (c.status != 0) {
            // The report masks the secret itself.
            EXPECT_NE(out.find("secret in syslog"), std::string::npos) << out;
            EXPECT_EQ(out.find(c.secrets.substr(0, c.secrets.size() - 1)), std::string::npos) << out;
        }
    }
}

// A program may log without end (a fuzz target's every failed parse): the check reads the log
// as a stream, in little memory whatever its size.
TEST(SecretCheck, ReadsAHugeLogInBoundedMemory) {
    const std::string dir = velmtest::MakeFixtureDir("secret-check-huge");
    ASSERT_EQ(velmtest::Sh("yes '<11>x: date:77 Failed to parse 1970-01-01T00:00:00+24:00' | head -n 2500000 >" +
                           velmtest::ShellQuote(dir + "/syslog.log") +
                           " && echo '<11>x: cloud:2 Bearer tok-LEAK-123456 refused' >>" +
                           velmtest::ShellQuote(dir + "/syslog.log")),
              0);
    ASSERT_TRUE(velmtest::WriteFile(dir + "/secrets.list", "tok-LEAK-123456\nvelmpass1\n"));
    // 150 MB of log, 100 MB of address space for the checker.
    int status = -1;
    const std::string out = RunCheck(dir, &status, "ulimit -v 100000; ");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("1 syslog line(s) carry a test secret"), std::string::npos) << out;
    velmtest::Sh("rm -f " + velmtest::ShellQuote(dir + "/syslog.log"));
}

TEST(SecretCheck, FixturesRegisterTheirSecretsForThisRun) {
    VELMTEST_ASSERT_ISOLATED();
    const char* path = getenv("VELMTEST_SECRETS");
    ASSERT_NE(path, nullptr);
    velmtest::RegisterSecret("registered-secret-4242\nsecond line is cut");
    velmtest::RegisterSecret("short");
    const std::string list = velmtest::ReadFile(path);
    EXPECT_NE(list.find("registered-secret-4242\n"), std::string::npos);
    EXPECT_EQ(list.find("second line"), std::string::npos);
    EXPECT_EQ(list.find("short\n"), std::string::npos);
    // The test users' passwords are on the list from the start.
    EXPECT_NE(list.find("velmpass1\n"), std::string::npos);
}

}  // namespace
