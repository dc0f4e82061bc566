// The configure step's program paths and gvfsd-fuse options are Debian 12's, whatever the build
// host's PATH holds: a configure with a PATH of only the toolchain, plus decoy programs of the
// same names, must still give the Debian paths. Configured with the tests and benchmarks off,
// which must configure on its own too.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fixtures/harness.h"

using velmtest::Sh;
using velmtest::ShellQuote;

TEST(ProgramPaths, DefaultsAreDebiansWhateverThePath) {
    char dirTemplate[] = "/tmp/velmvfs-configure-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string tools = dir + "/toolchain", build = dir + "/build";
    ASSERT_EQ(0, mkdir(tools.c_str(), 0755));
    // The compiler driver finds as and ld through PATH; nothing else is there.
    for (const char* tool : {"cc", "c++", "gcc", "g++", "as", "ld", "ld.bfd", "ar", "ranlib", "make", "pkg-config"}) {
        const std::string target = std::string("/usr/bin/") + tool;
        ASSERT_EQ(0, symlink(target.c_str(), (tools + "/" + tool).c_str())) << tool;
    }
    for (const char* decoy : {"dbus-daemon", "gvfsd", "gvfsd-fuse", "ssh-keygen", "umount", "rm", "fusermount3"}) {
        std::ofstream(tools + "/" + decoy) << "#!/bin/sh\nexit 1\n";
        ASSERT_EQ(0, chmod((tools + "/" + decoy).c_str(), 0755));
    }
    std::string out;
    const int rc = Sh("env -i PATH=" + ShellQuote(tools) + " /usr/bin/cmake -S " + ShellQuote(VELMTEST_SOURCE_DIR) +
                          " -B " + ShellQuote(build) +
                          " -DVELMVFS_BUILD_TESTS=OFF -DVELMVFS_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release 2>&1",
                      &out);
    ASSERT_EQ(rc, 0) << out;
    std::ifstream in(build + "/generated/velmvfs/build_config.h");
    ASSERT_TRUE(in.good()) << out;
    std::stringstream text;
    text << in.rdbuf();
    const std::map<std::string, std::string> want = {
        {"VELMVFS_DBUS_DAEMON_PATH", "/usr/bin/dbus-daemon"},
        {"VELMVFS_GVFSD_PATH", "/usr/lib/gvfs/gvfsd"},
        {"VELMVFS_GVFSD_FUSE_PATH", "/usr/lib/gvfs/gvfsd-fuse"},
        {"VELMVFS_UMOUNT_PATH", "/bin/umount"},
        {"VELMVFS_SSH_KEYGEN_PATH", "/usr/bin/ssh-keygen"},
        {"VELMVFS_RM_PATH", "/bin/rm"},
        {"VELMVFS_GVFSD_FUSE_OPTIONS", "-o allow_other -o default_permissions"},
    };
    for (const auto& w : want) {
        EXPECT_NE(text.str().find("#define " + w.first + " \"" + w.second + "\""), std::string::npos)
            << w.first << " should be " << w.second << "\n"
            << text.str();
    }
    EXPECT_EQ(text.str().find(tools), std::string::npos) << text.str();
    EXPECT_NE(out.find("Benchmarks left out"), std::string::npos) << out;
    Sh("rm -rf " + ShellQuote(dir));
}
