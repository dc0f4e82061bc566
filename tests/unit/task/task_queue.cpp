// Per-user task queues: counting, callbacks, addability and clean-ups.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_task.h"
#include "vfs/sleep.h"

using VELMVFS::TaskMgr;

namespace {

// Processes that stay alive for the length of a test.
class Sleepers {
public:
    pid_t Start() {
        pid_t pid = fork();
        if (0 == pid) {
            pause();
            _exit(0);
        }
        _pids.push_back(pid);
        return pid;
    }
    static pid_t Dead() {
        pid_t pid = fork();
        if (0 == pid) {
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
        return pid;
    }
    ~Sleepers() {
        for (pid_t pid : _pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> _pids;
};

std::string Queue(TaskMgr& mgr, const char* name) {
    std::string path;
    EXPECT_TRUE(mgr.GetTaskPath(name, path));
    return velmtest::ReadFile(path);
}

int RunForUser(std::function<int()> fn) {
    return velmtest::RunInChild([fn] {
        setenv("VELMVFS_UID", "2001", 1);
        VELMVFS::Utils::SetSleepScaleForTest(0);
        return fn();
    });
}

TEST(TaskQueue, PathsAndNames) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(0, RunForUser([] {
                  TaskMgr mgr(3);
                  std::string path = "kept";
                  EXPECT_TRUE(mgr.GetTaskPath("copy", path));
                  EXPECT_EQ("/var/tmp/user/2001/velmvfs/task/copy/copy", path);
                  for (const char* bad : {"", "..", ".", "a/b"}) {
                      path = "kept";
                      EXPECT_FALSE(mgr.GetTaskPath(bad, path)) << bad;
                      EXPECT_EQ("kept", path);
                      EXPECT_FALSE(mgr.Add(bad, "t", 1)) << bad;
                  }
                  EXPECT_FALSE(mgr.GetTaskPath(nullptr, path));
                  EXPECT_FALSE(mgr.Add("copy", "with\ttab", 1));  // would break the line format
                  EXPECT_FALSE(mgr.Add("copy", nullptr, 1));
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }));
}

TEST(TaskQueue, RunnablePlacesAndCallbacks) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(0, RunForUser([] {
                  Sleepers live;
                  const pid_t a = live.Start(), b = live.Start(), c = live.Start(), me = live.Start();
                  const pid_t dead = Sleepers::Dead();
                  TaskMgr mgr(3);
                  EXPECT_TRUE(mgr.IsAddable("q", me));  // no queue yet
                  EXPECT_TRUE(mgr.Add("q", "ta", a));
                  EXPECT_TRUE(mgr.Add("q", "tdead", dead));  // does not count
                  EXPECT_TRUE(mgr.Add("q", "tb", b));
                  EXPECT_TRUE(mgr.Add("q", "other-of-me", me));  // the caller's own process: does not count
                  EXPECT_TRUE(mgr.Add("q", "mine", me));
                  EXPECT_EQ(3, mgr.IsRunnable("q", "mine", me, nullptr, nullptr));
                  EXPECT_EQ(1, mgr.IsRunnable("q", "ta", a, nullptr, nullptr));
                  EXPECT_TRUE(mgr.IsAddable("q", me));  // two live lines of other processes

                  // A callback that drops a line, and one that aborts.
                  auto skipB = [](const char*, const char* id, int, void*) {
                      return std::string(id) == "tb" ? 0 : 1;
                  };
                  auto abortA = [](const char*, const char* id, int, void*) {
                      return std::string(id) == "ta" ? -1 : 1;
                  };
                  EXPECT_EQ(2, mgr.IsRunnable("q", "mine", me, skipB, nullptr));
                  EXPECT_EQ(-1, mgr.IsRunnable("q", "mine", me, abortA, nullptr));

                  // A third live line before the caller's: it must wait, and no more may be queued.
                  std::string path;
                  mgr.GetTaskPath("q", path);
                  std::string text = velmtest::ReadFile(path);
                  text = "tc\t" + std::to_string(c) + "\nabc\n" + text;  // "abc" has no tab: ignored
                  EXPECT_TRUE(velmtest::WriteFile(path, text));
                  EXPECT_EQ(0, mgr.IsRunnable("q", "mine", me, nullptr, nullptr));
                  EXPECT_FALSE(mgr.IsAddable("q", me));

                  // A missing line is appended (the call answers 0) and found next time.
                  EXPECT_TRUE(mgr.Add("m", "x", a));
                  EXPECT_EQ(0, mgr.IsRunnable("m", "late", me, nullptr, nullptr));
                  EXPECT_EQ(2, mgr.IsRunnable("m", "late", me, nullptr, nullptr));

                  // Maximum 0 admits only a task with no counted line before it.
                  TaskMgr strict(0);
                  EXPECT_EQ(1, strict.IsRunnable("z", "first", a, nullptr, nullptr));  // queue made with its line
                  EXPECT_EQ(0, strict.IsRunnable("z", "late", me, nullptr, nullptr));
                  EXPECT_FALSE(strict.IsAddable("z", me));
                  strict.SetMaxTask(0);  // back to 3
                  EXPECT_TRUE(strict.IsAddable("z", me));
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }));
}

TEST(TaskQueue, CleanDropsFinishedRejectedAndOwnLines) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(0, RunForUser([] {
                  Sleepers live;
                  const pid_t a = live.Start(), b = live.Start(), me = live.Start();
                  TaskMgr mgr(3);
                  EXPECT_TRUE(mgr.Add("c", "ta", a));
                  EXPECT_TRUE(mgr.Add("c", "tdead", Sleepers::Dead()));
                  EXPECT_TRUE(mgr.Add("c", "tb", b));
                  EXPECT_TRUE(mgr.Add("c", "mine", me));
                  std::string path;
                  mgr.GetTaskPath("c", path);
                  EXPECT_TRUE(velmtest::WriteFile(path, velmtest::ReadFile(path) + "abc\n"));
                  // A link planted at the temporary name is replaced, not written through.
                  EXPECT_EQ(0, symlink("/etc/hostname", (path + ".tmp").c_str()));
                  const std::string hostname = velmtest::ReadFile("/etc/hostname");

                  auto rejectB = [](const char*, const char* id, int, void*) {
                      return std::string(id) == "tb" ? 0 : 1;
                  };
                  EXPECT_TRUE(mgr.Clean("c", "mine", me, rejectB, nullptr, false));
                  EXPECT_EQ("ta\t" + std::to_string(a) + "\n", Queue(mgr, "c"));
                  EXPECT_EQ(hostname, velmtest::ReadFile("/etc/hostname"));

                  // Within 2 seconds of the last clean-up nothing is touched.
                  EXPECT_TRUE(mgr.Add("c", "tdead2", Sleepers::Dead()));
                  const std::string before = Queue(mgr, "c");
                  EXPECT_TRUE(mgr.Clean("c", nullptr, me, nullptr, nullptr, false));
                  EXPECT_EQ(before, Queue(mgr, "c"));

                  // A forked clean-up returns at once and rewrites the queue in the child.
                  struct stat st;
                  EXPECT_EQ(0, stat((path + ".clean.stamp").c_str(), &st));
                  struct timespec old[2] = {{st.st_mtime - 10, 0}, {st.st_mtime - 10, 0}};
                  EXPECT_EQ(0, utimensat(AT_FDCWD, (path + ".clean.stamp").c_str(), old, 0));
                  EXPECT_TRUE(mgr.Clean("c", nullptr, me, nullptr, nullptr, true));
                  bool cleaned = false;
                  for (int i = 0; i < 100 && !cleaned; ++i) {
                      cleaned = Queue(mgr, "c") == "ta\t" + std::to_string(a) + "\n";
                      usleep(50 * 1000);
                  }
                  EXPECT_TRUE(cleaned);
                  EXPECT_TRUE(mgr.Clean("nosuch", nullptr, me, nullptr, nullptr, false));  // no queue: true
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }));
}

}  // namespace
