// The pid and bus-address files are used only when they are what the session start wrote:
// regular files of the user or root, reached through folders that no other user can change,
// opened without following links and without blocking.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "vfs/session_internal.h"

using namespace VELMVFS;
using Session::SessionFile;

namespace {

const velmtest::TestUser& kUser = velmtest::kAdmin;

std::string Rt() {
    return "/var/tmp/user/" + std::to_string(kUser.uid);
}

struct Case {
    const char* name;
    const char* setup;  // shell, as root, after the folders were prepared; $R is the runtime folder
    SessionFile want;
    const char* line;
};

const Case kCases[] = {
    {"the user's file", "echo 4242 > $R/dbus/dbus.pid && chown 2003 $R/dbus/dbus.pid", SessionFile::Read, "4242"},
    {"root's file", "echo 4243 > $R/dbus/dbus.pid", SessionFile::Read, "4243"},
    {"missing", "true", SessionFile::Absent, ""},
    {"a link to a file with a pid", "echo 1 > /tmp/pid1 && ln -s /tmp/pid1 $R/dbus/dbus.pid", SessionFile::Untrusted,
     ""},
    {"a fifo nobody writes", "mkfifo $R/dbus/dbus.pid", SessionFile::Untrusted, ""},
    {"another user's file", "echo 4244 > $R/dbus/dbus.pid && chown 2002 $R/dbus/dbus.pid", SessionFile::Untrusted, ""},
    {"a folder others may write", "chmod 0777 $R/dbus && echo 4245 > $R/dbus/dbus.pid", SessionFile::Untrusted, ""},
    {"a runtime folder others may write", "chmod 0777 $R && echo 4246 > $R/dbus/dbus.pid", SessionFile::Untrusted, ""},
    {"the folder is a link", "rm -rf $R/dbus && mkdir /tmp/d2 && echo 4247 > /tmp/d2/dbus.pid && ln -s /tmp/d2 $R/dbus",
     SessionFile::Untrusted, ""},
    {"a folder of another user",
     "rm -rf $R/dbus && mkdir $R/dbus && chown 2002 $R/dbus && echo 4248 > $R/dbus/dbus.pid", SessionFile::Untrusted,
     ""},
};

}  // namespace

TEST(SessionFiles, OnlyTheSessionsOwnFilesAreRead) {
    VELMTEST_ASSERT_ISOLATED();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        velmtest::Sh("rm -rf " + Rt() + " /tmp/pid1 /tmp/d2");
        ASSERT_EQ(velmtest::RunInChild([] {
                      setenv("VELMVFS_UID", std::to_string(kUser.uid).c_str(), 1);
                      return Session::PrepareRuntimeFolder(kUser.uid) ? 0 : 1;
                  }),
                  0);
        ASSERT_EQ(velmtest::Sh("R=" + Rt() + "; " + c.setup), 0);
        const int rc = velmtest::RunInChild([&c] {
            alarm(10);  // a read that blocks ends the child
            std::string line = "untouched";
            EXPECT_EQ(Session::ReadSessionFile(Rt() + "/dbus/dbus.pid", kUser.uid, line), c.want);
            EXPECT_EQ(line, c.line);
            // The pid reader of the session start treats all of these as no pid.
            setenv("VELMVFS_UID", std::to_string(kUser.uid).c_str(), 1);
            int pid = -1;
            EXPECT_EQ(Session::ReadPidFile((Rt() + "/dbus/dbus.pid").c_str(), pid), Session::PidFileRead::Done);
            EXPECT_EQ(pid, c.want == SessionFile::Read ? atoi(c.line) : 0);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    // Putting the folders right again: links and foreign folders are gone, modes are back;
    // what another user left in the runtime folder (a folder where the SFTP backend keeps its
    // control sockets, a file) no longer holds its name.
    ASSERT_EQ(velmtest::Sh("mkdir " + Rt() + "/gvfsd-sftp && touch " + Rt() + "/planted && chown 2002 " + Rt() +
                           "/gvfsd-sftp " + Rt() + "/planted"),
              0);
    ASSERT_EQ(velmtest::RunInChild([] {
                  setenv("VELMVFS_UID", std::to_string(kUser.uid).c_str(), 1);
                  return Session::PrepareRuntimeFolder(kUser.uid) ? 0 : 1;
              }),
              0);
    struct stat st;
    ASSERT_EQ(lstat((Rt() + "/dbus").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kUser.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(lstat((Rt() + "/gvfsd-sftp").c_str(), &st), 0);
    EXPECT_NE(lstat((Rt() + "/planted").c_str(), &st), 0);
    velmtest::Sh("rm -rf /tmp/pid1 /tmp/d2");
}
