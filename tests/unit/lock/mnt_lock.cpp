// The per-user mount lock: held across processes, counted inside one, safe to open.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_lock.h"
#include "vfs/sleep.h"

using namespace VELMVFS::Utils;

namespace {

std::string LockPath(uid_t uid) {
    return "/tmp/velmvfs/lock/user/" + std::to_string(uid) + "/mnt.lock";
}

// Acts for uid as a root caller does: effective root, VELMVFS_UID names the user.
void ActFor(uid_t uid) {
    setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
}

// Whether some other process could take the lock exclusively right now.
bool FreeForOthers(const std::string& path) {
    return velmtest::RunInChild([&] {
               int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
               if (fd < 0) return 2;
               int rc = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
               close(fd);
               return rc;
           }) == 0;
}

LockEntry& Mnt() {
    return rgslckList[0];
}

bool Readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

TEST(MountLock, TableShape) {
    EXPECT_EQ(rgslckList[0].kind, 0x10u);
    EXPECT_EQ(rgslckList[0].handle, nullptr);
    EXPECT_EQ(rgslckList[0].holds, 0);
    EXPECT_EQ(rgslckList[1].kind, 0u);
}

TEST(MountLock, NestedHoldsReleaseAtTheLastUnlock) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(velmtest::RunInChild([] {
                  ActFor(velmtest::kUser1.uid);
                  const std::string path = LockPath(velmtest::kUser1.uid);
                  EXPECT_TRUE(LockMnt(true));
                  EXPECT_TRUE(LockMnt(true));
                  EXPECT_TRUE(LockMnt(false));  // an exclusive hold also serves a shared request
                  EXPECT_EQ(Mnt().holds, 3);
                  struct stat st;
                  EXPECT_EQ(lstat(path.c_str(), &st), 0);
                  EXPECT_TRUE(S_ISREG(st.st_mode));
                  EXPECT_FALSE(FreeForOthers(path));
                  UnLockMnt();
                  UnLockMnt();
                  EXPECT_FALSE(FreeForOthers(path));
                  EXPECT_EQ(Mnt().holds, 1);
                  UnLockMnt();
                  EXPECT_TRUE(FreeForOthers(path));
                  EXPECT_EQ(Mnt().holds, 0);
                  EXPECT_EQ(Mnt().handle, nullptr);
                  UnLockMnt();  // without a hold: nothing happens
                  EXPECT_EQ(Mnt().holds, 0);
                  return 0;
              }),
              0);
}

TEST(MountLock, SharedThenExclusiveFailsAtOnce) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(velmtest::RunInChild([] {
                  ActFor(velmtest::kUser1.uid);
                  // A retry would sleep for hours at this scale: failing at once is the only way out.
                  SetSleepScaleForTest(100000);
                  VLIBCErrSetEx(0, "test", 0);
                  EXPECT_TRUE(LockMnt(false));
                  EXPECT_FALSE(LockMnt(true));
                  EXPECT_EQ(VLIBCErrGet(), 0x0400);
                  EXPECT_EQ(Mnt().holds, 1);
                  EXPECT_EQ(Mnt().heldOp, LOCK_SH | LOCK_NB);
                  // Another process may share it, not take it.
                  const std::string path = LockPath(velmtest::kUser1.uid);
                  EXPECT_FALSE(FreeForOthers(path));
                  UnLockMnt();
                  EXPECT_TRUE(FreeForOthers(path));
                  return 0;
              }),
              0);
}

TEST(MountLock, ForkedHolderDelaysLockUntilItReleases) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(velmtest::RunInChild([] {
                  ActFor(velmtest::kUser2.uid);
                  int held[2], release[2], got[2];
                  if (pipe(held) || pipe(release) || pipe(got)) return 10;
                  pid_t holder = fork();
                  if (holder == 0) {
                      if (!LockMnt(true)) _exit(1);
                      char c = 'h';
                      if (write(held[1], &c, 1) != 1) _exit(2);
                      if (read(release[0], &c, 1) != 1) _exit(3);
                      UnLockMnt();
                      _exit(0);
                  }
                  char c;
                  EXPECT_EQ(read(held[0], &c, 1), 1);
                  pid_t contender = fork();
                  if (contender == 0) {
                      SetSleepScaleForTest(0.2);
                      char r = LockMnt(true) ? 'y' : 'n';
                      if (write(got[1], &r, 1) != 1) _exit(2);
                      _exit(0);
                  }
                  close(got[1]);
                  // While the holder holds, the contender keeps trying.
                  EXPECT_FALSE(Readable(got[0], 700));
                  c = 'r';
                  EXPECT_EQ(write(release[1], &c, 1), 1);
                  EXPECT_TRUE(Readable(got[0], 30000));
                  char r = 0;
                  EXPECT_EQ(read(got[0], &r, 1), 1);
                  EXPECT_EQ(r, 'y');
                  int st;
                  waitpid(holder, &st, 0);
                  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
                  waitpid(contender, &st, 0);
                  return 0;
              }),
              0);
}

TEST(MountLock, UsersHaveSeparateLocks) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_EQ(velmtest::RunInChild([] {
                  ActFor(velmtest::kUser1.uid);
                  EXPECT_TRUE(LockMnt(true));
                  // The user's own process (a backend, say) takes its own lock at once.
                  EXPECT_EQ(velmtest::RunAsUser(velmtest::kAdmin,
                                                [] {
                                                    SetSleepScaleForTest(100000);
                                                    if (!LockMnt(true)) return 1;
                                                    UnLockMnt();
                                                    return 0;
                                                }),
                            0);
                  UnLockMnt();
                  return 0;
              }),
              0);
}

// What may be found where the lock file belongs, and what LockMnt makes of it.
TEST(MountLock, LockFileIsOpenedSafely) {
    VELMTEST_ASSERT_ISOLATED();
    struct Case {
        const char* what;
        uid_t uid;
        std::string setup;  // shell commands; $L is the lock file, $D its folder
        bool locks;
        int velmerr;              // expected platform error on failure
        std::string victimAfter;  // expected content of $VICTIM afterwards
    };
    const std::string victim = velmtest::ScratchDir() + "/victim";
    const Case cases[] = {
        {"missing file is created", 3101, "mkdir -p $D", true, 0, "keep"},
        {"deleted between uses", 3102, "mkdir -p $D && : > $L && rm -f $L", true, 0, "keep"},
        {"existing content is kept", 3103, "mkdir -p $D && printf data > $L", true, 0, "keep"},
        // Whatever stands at a name is replaced, never followed or opened.
        {"symlink file is replaced", 3104, "mkdir -p $D && ln -s $VICTIM $L", true, 0, "keep"},
        {"symlinked folder is replaced", 3105,
         "mkdir -p /tmp/velmvfs/lock/user $VICTIM.d && ln -s $VICTIM.d $D && ln -s $VICTIM $VICTIM.d/mnt.lock", true, 0,
         "keep"},
        {"fifo is replaced", 3106, "mkdir -p $D && mkfifo $L", true, 0, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = LockPath(c.uid);
        const std::string dir = path.substr(0, path.rfind('/'));
        ASSERT_TRUE(velmtest::WriteFile(victim, "keep", 0644));
        ASSERT_EQ(velmtest::Sh("L=" + path + " D=" + dir + " VICTIM=" + victim + "; " + c.setup), 0);
        EXPECT_EQ(velmtest::RunInChild([&] {
                      ActFor(c.uid);
                      SetSleepScaleForTest(0);
                      VLIBCErrSetEx(0, "test", 0);
                      bool ok = LockMnt(true);
                      EXPECT_EQ(ok, c.locks);
                      if (ok) {
                          struct stat st;
                          EXPECT_EQ(lstat(path.c_str(), &st), 0);
                          EXPECT_TRUE(S_ISREG(st.st_mode));
                          EXPECT_FALSE(FreeForOthers(path));
                          UnLockMnt();
                      } else {
                          EXPECT_EQ(VLIBCErrGet(), c.velmerr);
                          EXPECT_EQ(Mnt().holds, 0);
                      }
                      return 0;
                  }),
                  0);
        EXPECT_EQ(velmtest::ReadFile(victim), c.victimAfter);
        if (std::string(c.what) == "existing content is kept") {
            EXPECT_EQ(velmtest::ReadFile(path), "data");
        }
    }
}
