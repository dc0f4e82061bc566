// Stopping a user's background tasks that work on a location: only the matching tasks of
// that user, and only processes of that user.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velm/vos_task.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_proc.h"
#include "vfs/sleep.h"

using velmtest::TestUser;

namespace {

const char* kUri = "sftp://velmuser1@127.0.0.1:2222";

bool Running(int pid) {
    std::string s = velmtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = s.rfind(')');
    return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] != 'Z';
}

// The process name the kernel shows for pid ("" once it is gone).
std::string CommOf(int pid) {
    std::string s = velmtest::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Starts `program 600` in the background as u; its pid, once the shell's child has become
// the program (until its exec the child still carries the shell's name).
int StartAs(const TestUser& u, const std::string& program) {
    const std::string pidFile = velmtest::HomeDir(u) + "/bg.pid";
    if (velmtest::RunAsUser(u, [&] { return velmtest::Sh(program + " 600 >/dev/null 2>&1 & echo $! > " + pidFile); }) !=
        0) {
        return 0;
    }
    const int pid = atoi(velmtest::ReadFile(pidFile).c_str());
    std::string name = program.substr(program.rfind('/') + 1);
    name = name.substr(0, 15);  // TASK_COMM_LEN - 1
    for (int i = 0; i < 1000 && pid > 0 && CommOf(pid) != name; ++i)
        usleep(10000);
    return CommOf(pid) == name ? pid : 0;
}

}  // namespace

TEST(KillTasks, StopsOnlyTheMatchingTasksOfTheUser) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string worker = velmtest::ScratchDir() + "/worker.bin";
    ASSERT_EQ(velmtest::Sh("cp /bin/sleep " + worker + " && chmod 0755 " + worker), 0);

    struct Case {
        const char* what;
        const TestUser* owner;  // whose process the task names
        bool isVfs;
        const char* uri;
        const char* procName;  // null: no "proc_name"
        bool stopped;
        int pid;
    };
    std::vector<Case> cases = {
        {"no proc_name: no name test", &velmtest::kUser1, true, kUri, nullptr, true, 0},
        {"proc_name equal to the name before the dot", &velmtest::kUser1, true, kUri, "worker", true, 0},
        {"proc_name that begins with it", &velmtest::kUser1, true, kUri, "worker-extra", true, 0},
        {"proc_name shorter than it", &velmtest::kUser1, true, kUri, "work", false, 0},
        {"not a file task", &velmtest::kUser1, false, kUri, nullptr, false, 0},
        {"another location only", &velmtest::kUser1, true, "ftp://127.0.0.1", nullptr, false, 0},
        {"process of another user", &velmtest::kUser2, true, kUri, nullptr, false, 0},
    };
    VOS::TaskMgr mine(velmtest::kUser1.name);
    int n = 0;
    for (Case& c : cases) {
        c.pid = StartAs(*c.owner, worker);
        ASSERT_GT(c.pid, 0) << c.what;
        Json::Value data(Json::objectValue);
        data["is_vfs"] = c.isVfs;
        data["vfs_uri"] = Json::Value(Json::objectValue);
        data["vfs_uri"][c.uri] = Json::Value(Json::objectValue);
        data["pid"] = c.pid;
        if (c.procName) data["proc_name"] = c.procName;
        Json::Value record(Json::objectValue);
        record["data"] = data;
        ASSERT_TRUE(mine.addTask("task" + std::to_string(n++), record)) << c.what;
    }
    // A task of the other user on the same location, and one whose process is gone.
    const int theirs = StartAs(velmtest::kUser2, worker);
    {
        VOS::TaskMgr other(velmtest::kUser2.name);
        Json::Value record(Json::objectValue);
        record["data"]["is_vfs"] = true;
        record["data"]["vfs_uri"][kUri] = Json::Value(Json::objectValue);
        record["data"]["pid"] = theirs;
        ASSERT_TRUE(other.addTask("theirs", record));
        Json::Value gone = record;
        gone["data"]["pid"] = 999999;
        ASSERT_TRUE(mine.addTask("gone", gone));
    }

    EXPECT_EQ(velmtest::RunInChild([] {
                  VELMVFS::Utils::SetSleepScaleForTest(0.1);
                  return VELMVFS::Utils::KillProcByUID(kUri, velmtest::kUser1.uid) ? 0 : 1;
              }),
              0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stopped) {
            for (int i = 0; i < 300 && Running(c.pid); ++i)
                usleep(10000);
        }
        EXPECT_EQ(Running(c.pid), !c.stopped);
    }
    EXPECT_TRUE(Running(theirs));
    for (const Case& c : cases)
        kill(c.pid, SIGKILL);
    kill(theirs, SIGKILL);
}

TEST(KillTasks, ArgumentsAndProcessChecks) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(velmtest::RunInChild([] {
                  using namespace VELMVFS;
                  ResetError();
                  EXPECT_FALSE(Utils::KillProcByUsername(nullptr, "velmuser1"));
                  EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
                  ResetError();
                  EXPECT_FALSE(Utils::KillProcByUsername("sftp://h", nullptr));
                  EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
                  EXPECT_FALSE(Utils::KillProcByUID("sftp://h", 54321));  // no such user
                  EXPECT_FALSE(Utils::IsProcAlive(getpid(), nullptr, 0));
                  return 0;
              }),
              0);
    // KillProc signals only the expected process: name and user must both match.
    const int pid = StartAs(velmtest::kUser1, "sleep");
    ASSERT_GT(pid, 0);
    struct Probe {
        const char* name;
        unsigned uid;
        bool alive;
    };
    const Probe probes[] = {{"sleep", velmtest::kUser1.uid, true},
                            {"sleep", velmtest::kUser2.uid, false},
                            {"slee", velmtest::kUser1.uid, false},
                            {"sleep.bin", velmtest::kUser1.uid, false}};
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(VELMVFS::Utils::IsProcAlive(pid, p.name, p.uid), p.alive);
        if (!p.alive) {
            EXPECT_TRUE(VELMVFS::Utils::KillProc(pid, p.name, p.uid, false));
            EXPECT_TRUE(Running(pid));
        }
    }
    EXPECT_TRUE(VELMVFS::Utils::KillProc(pid, "sleep", velmtest::kUser1.uid, false));
    for (int i = 0; i < 300 && Running(pid); ++i)
        usleep(10000);
    EXPECT_FALSE(Running(pid));

    // The user's real ID with root as effective user is not the user's process.
    const pid_t mixed = fork();
    if (mixed == 0) {
        if (setresuid(velmtest::kUser1.uid, 0, 0) != 0) _exit(3);
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(4);
    }
    ASSERT_GT(mixed, 0);
    for (int i = 0; i < 300 && velmtest::ReadFile("/proc/" + std::to_string(mixed) + "/comm") != "sleep\n"; ++i)
        usleep(10000);
    EXPECT_FALSE(VELMVFS::Utils::IsProcAlive(mixed, "sleep", velmtest::kUser1.uid));
    kill(mixed, SIGKILL);
    waitpid(mixed, nullptr, 0);
}
