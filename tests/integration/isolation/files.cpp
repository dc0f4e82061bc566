// velmuser2 attacks velmuser1's mount lock, session and location lookups. Each attack must
// fail, and velmuser1's and root's own operations must still work afterwards.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/mount/common.h"
#include "velm/vlibc.h"
#include "velmvfs/velmvfs_cfg.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_path_config.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_task.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/fuse_path.h"
#include "vfs/identity.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;
using namespace mounttest;
using velmtest::kUser2;

namespace {

const std::string kLock1 = "/tmp/velmvfs/lock/user/2001/mnt.lock";

// Root, acting for uid as the file manager does.
void ActFor(unsigned uid) {
    setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
}

// Root takes and releases velmuser1's lock, and velmuser1's own process (its backend) too.
void LegitimateLockUse() {
    EXPECT_EQ(velmtest::RunInChild([] {
                  ActFor(kUser1.uid);
                  Utils::SetSleepScaleForTest(0.01);
                  if (!Utils::LockMnt(true)) return 1;
                  Utils::UnLockMnt();
                  return 0;
              }),
              0)
        << "root";
    EXPECT_EQ(velmtest::RunAsUser(kUser1,
                                  [] {
                                      Utils::SetSleepScaleForTest(0.01);
                                      if (!Utils::LockMnt(true)) return 1;
                                      Utils::UnLockMnt();
                                      return 0;
                                  }),
              0)
        << "velmuser1's backend";
}

// velmuser2 as a holder: opens velmuser1's lock and keeps it locked until killed. Returns
// the holder's pid (0 when it could not even open it) after it reported.
pid_t HoldAsUser2(const std::string& path) {
    int p[2];
    if (pipe(p) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        _exit(velmtest::RunAsUser(kUser2, [&] {
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)!write(p[1], &ok, 1);
            if (ok == 'y') pause();
            return 0;
        }));
    }
    close(p[1]);
    char answer = 'n';
    (void)!read(p[0], &answer, 1);
    close(p[0]);
    if (answer != 'y') {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

}  // namespace

// The mount lock of velmuser1 under /tmp/velmvfs/lock: neither held nor removed by velmuser2,
// whether velmuser2 came before root made it or after.
TEST(IsolationFiles, MountLockAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf /tmp/velmvfs");
    struct Attack {
        const char* what;
        std::function<void()> attack;  // run before root's first use; may hold on (holder)
        bool keepsHolder;
    };
    pid_t holder = 0;
    const Attack attacks[] = {
        // velmuser2 builds the whole chain first and holds a lock file of its own there.
        {"planted before root",
         [&] {
             ASSERT_EQ(velmtest::RunAsUser(
                           kUser2,
                           [] {
                               return velmtest::Sh(
                                   "mkdir -p /tmp/velmvfs/lock/user/2001 && chmod -R 0777 /tmp/velmvfs && : > " +
                                   kLock1 + " && chmod 0666 " + kLock1);
                           }),
                       0);
             holder = HoldAsUser2(kLock1);
             ASSERT_NE(holder, 0) << "the planted file is velmuser2's own";
         },
         true},
        // velmuser2's own session comes first since boot: the shared folders are root's still.
        {"velmuser2's session first",
         [&] {
             velmtest::Sh("rm -rf /tmp/velmvfs");
             ASSERT_EQ(velmtest::RunInChild([] {
                           ActFor(kUser2.uid);
                           Utils::SetSleepScaleForTest(0.01);
                           Identity::Scoped asUser(kUser2.uid, 0);
                           if (!asUser.Switched() || !Utils::LockMnt(true)) return 1;
                           Utils::UnLockMnt();
                           return 0;
                       }),
                       0);
             // Root's at once, not only once root comes along.
             for (const char* shared : {"/tmp/velmvfs", "/tmp/velmvfs/lock", "/tmp/velmvfs/lock/user"}) {
                 struct stat st;
                 ASSERT_EQ(lstat(shared, &st), 0) << shared;
                 EXPECT_EQ(st.st_uid, 0u) << shared;
             }
         },
         false},
        // After root made it: velmuser2 can open, lock, remove or rename nothing of it.
        {"made by root",
         [&] {
             holder = HoldAsUser2(kLock1);
             EXPECT_EQ(holder, 0) << "velmuser2 opened velmuser1's lock";
             EXPECT_NE(velmtest::RunAsUser(kUser2,
                                           [] {
                                               return velmtest::Sh("rm -f " + kLock1 +
                                                                   " 2>/dev/null || exit 1; test ! -e " + kLock1 +
                                                                   " || exit 1; exit 0");
                                           }),
                       0)
                 << "velmuser2 removed velmuser1's lock";
             EXPECT_NE(
                 velmtest::RunAsUser(kUser2,
                                     [] {
                                         return velmtest::Sh(
                                             "mv /tmp/velmvfs/lock/user/2001 /tmp/velmvfs/lock/user/x 2>/dev/null");
                                     }),
                 0)
                 << "velmuser2 moved velmuser1's lock folder";
         },
         false},
    };
    // velmuser2 plants a chain of its own with something else than a file at the lock.
    const std::string chain = "mkdir -p /tmp/velmvfs/lock/user/2001 && chmod -R 0777 /tmp/velmvfs && ";
    const std::string planted[] = {
        chain + "mkfifo -m 0666 " + kLock1,
        chain + "mkdir -m 0777 " + kLock1,
        chain + "ln -s /etc/shadow " + kLock1,
        chain + "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('" + kLock1 + "')\"",
        // root's folders, and a name of another type planted in velmuser1's place
        "mkdir -m 0777 /tmp/velmvfs/lock/user/2001x && rm -rf /tmp/velmvfs/lock/user/2001 && "
        "mv /tmp/velmvfs/lock/user/2001x /tmp/velmvfs/lock/user/2001",
        "ln -s /root /tmp/velmvfs/lock/user/2001",
    };
    std::vector<Attack> all(std::begin(attacks), std::end(attacks));
    for (const std::string& plant : planted) {
        all.push_back({plant.c_str(),
                       [&plant] {
                           // Right after boot (nothing there), or root's folders there and
                           // velmuser1's own not yet.
                           velmtest::Sh(plant.compare(0, 8, "mkdir -p") == 0 ? "rm -rf /tmp/velmvfs"
                                                                             : "rm -rf /tmp/velmvfs/lock/user/2001");
                           ASSERT_EQ(velmtest::RunAsUser(kUser2, [&plant] { return velmtest::Sh(plant); }), 0);
                       },
                       false});
    }
    for (const Attack& a : all) {
        SCOPED_TRACE(a.what);
        holder = 0;
        a.attack();
        LegitimateLockUse();
        struct stat st;
        ASSERT_EQ(lstat(kLock1.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, kUser1.uid);
        EXPECT_EQ(st.st_mode & 077, 0u);
        ASSERT_EQ(lstat("/tmp/velmvfs/lock/user/2001", &st), 0);
        EXPECT_EQ(st.st_uid, kUser1.uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        for (const char* shared : {"/tmp/velmvfs", "/tmp/velmvfs/lock", "/tmp/velmvfs/lock/user"}) {
            ASSERT_EQ(lstat(shared, &st), 0) << shared;
            EXPECT_EQ(st.st_uid, 0u) << shared;
            EXPECT_EQ(st.st_mode & 022, std::string(shared) == "/tmp/velmvfs/lock/user" ? 022u : 0u) << shared;
        }
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
}

// velmuser1 has a live FTP connection in this process. velmuser2's mount in the same process
// is refused before anything runs, and velmuser1's daemons and mount stay up; a record of
// velmuser2's own naming a root-only folder gives a failure, never that folder.
TEST(IsolationFiles, SessionAndLookupAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh(
        "rm -rf /usr/velm/etc/velmvfs/2001 /usr/velm/etc/velmvfs/2002 /var/tmp/velmvfs/2001 "
        "/var/tmp/velmvfs/2002");
    FtpPeer peer{velmtest::FtpOptions()};
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(peer.Place("mine.txt", "velmuser1's\n"));
    const std::string rootOnly = velmtest::ScratchDir() + "/root-only";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + rootOnly + " && chmod 0700 " + rootOnly + " && printf secret > " + rootOnly +
                           "/file"),
              0);
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        Json::Value profile(Json::objectValue);
        profile["protocol"] = "ftp";
        profile["hostname"] = "127.0.0.1";
        profile["port"] = peer.port();
        profile["alias"] = "";
        profile["account"] = kUser1.name;
        profile["password"] = kUser1.password;
        profile["codepage"] = "UTF-8";
        std::string id;
        Json::Value out;
        EXPECT_TRUE(Server::Add(kUser1.uid, VFS_CONFIG_MODE_CONNECT, id, profile, false, out)) << "code " << GetError();
        Json::Value live;
        EXPECT_TRUE(Server::CfgGetByID(kUser1.uid, VFS_CONFIG_MODE_CONNECT, id.c_str(), live));
        const std::string folder = live["path"].asString();
        const std::string sub = velmtest::HomeDir(kUser1);
        EXPECT_TRUE(WaitUntil([&] { return velmtest::ReadFile(folder + sub + "/mine.txt") == "velmuser1's\n"; }, 5000));
        auto pidOf = [](const std::string& file) {
            return atoi(velmtest::ReadFile("/var/tmp/user/2001/" + file).c_str());
        };
        const int daemons[] = {pidOf("dbus/dbus.pid"), pidOf("velmvfs/gvfsd.pid"), pidOf("velmvfs/gvfsd-fuse.pid")};
        const size_t mountsBefore = FuseFolders(kUser1.uid).size();

        struct Attack {
            const char* what;
            std::function<void()> run;
        };
        const Attack attacks[] = {
            {"velmuser2's ftp Add in velmuser1's process",
             [&] {
                 Json::Value theirs = profile;
                 theirs["account"] = kUser2.name;
                 theirs["password"] = kUser2.password;
                 std::string theirID;
                 ResetError();
                 EXPECT_FALSE(Server::Add(kUser2.uid, VFS_CONFIG_MODE_CONNECT, theirID, theirs, false, out));
                 EXPECT_EQ(GetError(), VFS_ERR_NOT_PERMITTED);
             }},
            {"velmuser2's sharing Add in velmuser1's process",
             [&] {
                 Json::Value theirs(Json::objectValue);
                 theirs["protocol"] = "sharing";
                 theirs["alias"] = "";
                 theirs["email"] = "velmuser2@example.com";
                 std::string theirID;
                 ResetError();
                 EXPECT_FALSE(Server::Add(kUser2.uid, VFS_CONFIG_MODE_CONNECT, theirID, theirs, false, out));
                 EXPECT_EQ(GetError(), VFS_ERR_NOT_PERMITTED);
             }},
            {"velmuser2's Connect and Disconnect of a record naming velmuser1's location",
             [&] {
                 Json::Value theirs = live;
                 EXPECT_TRUE(Server::CfgAppend(kUser2.uid, VFS_CONFIG_MODE_CONNECT, id.c_str(), theirs));
                 EXPECT_FALSE(Server::Disconnect(kUser2.uid, id.c_str()));
                 EXPECT_FALSE(Server::Connect(kUser2.uid, id.c_str(), false));
                 EXPECT_TRUE(Server::CfgDeleteByID(kUser2.uid, VFS_CONFIG_MODE_CONNECT, id.c_str()));
             }},
            {"a live record of velmuser2 naming a root-only folder",
             [&] {
                 const std::string theirID = "ftp://velmuser2@127.0.0.1:" + std::to_string(peer.port());
                 for (const std::string& path : {rootOnly, folder + "/../../../../../.." + rootOnly}) {
                     SCOPED_TRACE(path);
                     Json::Value rec = live;
                     rec["account"] = kUser2.name;
                     rec["path"] = path;
                     Server::CfgDeleteByID(kUser2.uid, VFS_CONFIG_MODE_CONNECT, theirID.c_str());
                     EXPECT_TRUE(Server::CfgAppend(kUser2.uid, VFS_CONFIG_MODE_CONNECT, theirID.c_str(), rec));
                     EXPECT_EQ(velmtest::RunInChild([&] {
                                   ActFor(kUser2.uid);
                                   std::string full = "untouched";
                                   EXPECT_FALSE(Utils::GetFullPathByConfig((theirID + "/file").c_str(), full));
                                   EXPECT_EQ(full.find(rootOnly), std::string::npos) << full;
                                   return 0;
                               }),
                               0);
                 }
             }},
        };
        for (const Attack& a : attacks) {
            SCOPED_TRACE(a.what);
            a.run();
            for (int pid : daemons)
                EXPECT_TRUE(pid > 0 && kill(pid, 0) == 0) << pid;
            EXPECT_EQ(FuseFolders(kUser1.uid).size(), mountsBefore);
            EXPECT_TRUE(
                WaitUntil([&] { return velmtest::ReadFile(folder + sub + "/mine.txt") == "velmuser1's\n"; }, 5000));
        }
        // velmuser1's own lookup and record still serve root.
        std::string full;
        EXPECT_TRUE(Utils::GetFullPathByConfig((id + sub + "/mine.txt").c_str(), full));
        EXPECT_EQ(velmtest::ReadFile(full), "velmuser1's\n");
        EXPECT_TRUE(Server::Delete(kUser1.uid, VFS_CONFIG_MODE_CONNECT, id.c_str()));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A user's task queue: velmuser2 links a folder on the queue's way to a root-only folder
// (where a folder left writable by others lets it). Root creates, appends, renames and removes
// nothing there, and the queue works again once the link is gone.
TEST(IsolationFiles, TaskQueueLinkAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    // velmadmin is the victim here: velmuser1's runtime folder may hold the live FUSE mount of
    // the test before.
    const std::string run = "/var/tmp/user/2003";
    const std::string rootOnly = velmtest::ScratchDir() + "/root-only-queue";
    struct Attack {
        const char* what;
        std::string asRoot;   // the state velmuser2 finds (folders left writable by others)
        std::string asUser2;  // velmuser2's link
    };
    const std::string link = " ln -s " + rootOnly + " ";
    const Attack attacks[] = {
        {"velmvfs/ linked", "mkdir -p " + run + " && chmod 0777 " + run,
         "rm -rf " + run + "/velmvfs;" + link + run + "/velmvfs"},
        {"task/ linked", "mkdir -p " + run + "/velmvfs && chmod 0777 " + run + "/velmvfs",
         "rm -rf " + run + "/velmvfs/task;" + link + run + "/velmvfs/task"},
        {"task/copy/ linked", "mkdir -p " + run + "/velmvfs/task && chmod 0777 " + run + "/velmvfs/task",
         "rm -rf " + run + "/velmvfs/task/copy;" + link + run + "/velmvfs/task/copy"},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.what);
        ASSERT_EQ(velmtest::Sh("rm -rf " + run + " " + rootOnly + " && mkdir -p " + rootOnly + "/copy && printf " +
                               "'t1\\t1\\n' > " + rootOnly + "/copy/copy && chmod -R go-rwx " + rootOnly +
                               " && chmod 0711 " + rootOnly),
                  0);
        std::string before;
        ASSERT_EQ(velmtest::Sh("cd " + rootOnly + " && ls -laR --time-style=full-iso . && cat copy/copy", &before), 0);
        ASSERT_EQ(velmtest::Sh(a.asRoot), 0);
        ASSERT_EQ(velmtest::RunAsUser(kUser2, [&] { return velmtest::Sh(a.asUser2); }), 0);
        EXPECT_EQ(velmtest::RunInChild([&] {
                      ActFor(velmtest::kAdmin.uid);
                      Utils::SetSleepScaleForTest(0);
                      TaskMgr mgr(3);
                      const pid_t me = getpid();
                      EXPECT_FALSE(mgr.Add("copy", "t2", me));
                      EXPECT_EQ(mgr.IsRunnable("copy", "t2", me, nullptr, nullptr), 0);
                      (void)mgr.IsAddable("copy", me);
                      (void)mgr.Clean("copy", "t1", 1, nullptr, nullptr, false);
                      (void)mgr.Clean("copy", "t2", me, nullptr, nullptr, false);
                      return 0;
                  }),
                  0);
        std::string after;
        ASSERT_EQ(velmtest::Sh("cd " + rootOnly + " && ls -laR --time-style=full-iso . && cat copy/copy", &after), 0);
        EXPECT_EQ(after, before) << "root wrote into the root-only folder";

        // Once the link is gone, root's queue works in a folder no other user can write.
        ASSERT_EQ(velmtest::Sh("rm -rf " + run + " && mkdir -p " + run + " && chown 2003:100 " + run +
                               " && chmod 0700 " + run),
                  0);
        EXPECT_EQ(velmtest::RunInChild([&] {
                      ActFor(velmtest::kAdmin.uid);
                      Utils::SetSleepScaleForTest(0);
                      TaskMgr mgr(3);
                      EXPECT_TRUE(mgr.Add("copy", "t3", getpid()));
                      EXPECT_EQ(mgr.IsRunnable("copy", "t3", getpid(), nullptr, nullptr), 1);
                      return 0;
                  }),
                  0);
        for (const std::string& folder : {run + "/velmvfs/task", run + "/velmvfs/task/copy"}) {
            struct stat st;
            ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_mode & 022, 0u) << folder;
        }
        EXPECT_NE(velmtest::ReadFile(run + "/velmvfs/task/copy/copy").find("t3\t"), std::string::npos);
    }
    // The queue folders are velmadmin's own (as its session start leaves them): whatever it puts
    // at the queue's lock name, root's queue still works and makes nothing through a link.
    const std::string lock = run + "/velmvfs/task/copy/copy.lock";
    const std::string made = velmtest::ScratchDir() + "/made-through-lock";
    const std::string plants[] = {"mkfifo " + lock, "mkdir " + lock, "ln -s " + made + " " + lock,
                                  "ln -s /proc/self/fd/0 " + lock};
    for (const std::string& plant : plants) {
        SCOPED_TRACE(plant);
        ASSERT_EQ(velmtest::Sh("chown -R 2003:100 " + run + " && chmod -R u=rwX,go= " + run + " && rm -rf " + lock), 0);
        ASSERT_EQ(velmtest::RunAsUser(velmtest::kAdmin, [&] { return velmtest::Sh(plant); }), 0);
        EXPECT_EQ(velmtest::RunInChild([&] {
                      ActFor(velmtest::kAdmin.uid);
                      Utils::SetSleepScaleForTest(0);
                      TaskMgr mgr(3);
                      EXPECT_TRUE(mgr.Add("copy", "t4", getpid()));
                      EXPECT_TRUE(mgr.Clean("copy", "t4", getpid(), nullptr, nullptr, false));
                      return 0;
                  }),
                  0);
        EXPECT_NE(access(made.c_str(), F_OK), 0);
        struct stat st;
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

// velmadmin's own queue folder holds what root must not write, touch or read whole: a second
// name of a root-only file at the queue's or the stamp's name (planted here by root, as a kernel
// without protected_hardlinks would let any user do), a huge queue, a FIFO. Root's Add, IsRunnable
// and Clean neither change the root-only file nor hang, and the queue works again afterwards.
TEST(IsolationFiles, TaskQueueFileAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string run = "/var/tmp/user/2003";
    const std::string queueDir = run + "/velmvfs/task/copy";
    const std::string queue = queueDir + "/copy";
    // In the same file system as the queue folder, so that a second name can be made.
    const std::string secret = "/var/tmp/user/velmtest-root-only";
    struct Plant {
        const char* what;
        std::string asRoot;
        std::string asAdmin;
    };
    const Plant plants[] = {
        {"queue linked to a root file", "ln " + secret + " " + queue, ""},
        {"stamp linked to a root file", "ln " + secret + " " + queue + ".clean.stamp", ""},
        {"huge queue", "", "truncate -s 64G " + queue},
        {"FIFO queue", "", "mkfifo " + queue},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        ASSERT_EQ(velmtest::Sh("rm -rf " + run + " " + secret + " && mkdir -p " + queueDir + " && printf 'root\\n' > " +
                               secret + " && chmod 0600 " + secret + " && touch -d 2001-01-01 " + secret +
                               " && chown -R 2003:100 " + run + " && chmod -R u=rwX,go= " + run),
                  0);
        struct stat a;
        struct stat b;
        ASSERT_EQ(stat(secret.c_str(), &a), 0);
        ASSERT_EQ(stat(queueDir.c_str(), &b), 0);
        ASSERT_EQ(a.st_dev, b.st_dev);
        if (!p.asRoot.empty()) {
            ASSERT_EQ(velmtest::Sh(p.asRoot), 0);
        }
        if (!p.asAdmin.empty()) {
            ASSERT_EQ(velmtest::RunAsUser(velmtest::kAdmin, [&] { return velmtest::Sh(p.asAdmin); }), 0);
        }
        EXPECT_EQ(velmtest::RunInChild([&] {
                      alarm(20);  // a queue read to its end would take far longer
                      ActFor(velmtest::kAdmin.uid);
                      Utils::SetSleepScaleForTest(0);
                      TaskMgr mgr(3);
                      const pid_t me = getpid();
                      (void)mgr.Add("copy", "t1", me);
                      (void)mgr.IsRunnable("copy", "t1", me, nullptr, nullptr);
                      (void)mgr.IsAddable("copy", me);
                      (void)mgr.Clean("copy", "t1", 1, nullptr, nullptr, false);
                      return 0;
                  }),
                  0);
        struct stat after;
        ASSERT_EQ(stat(secret.c_str(), &after), 0);
        EXPECT_EQ(velmtest::ReadFile(secret), "root\n");
        EXPECT_EQ(after.st_mtime, a.st_mtime);
        EXPECT_EQ(after.st_mode, a.st_mode);

        // With the plant gone the queue works.
        ASSERT_EQ(velmtest::Sh("rm -f " + queue + " " + queue + ".clean.stamp"), 0);
        EXPECT_EQ(velmtest::RunInChild([&] {
                      ActFor(velmtest::kAdmin.uid);
                      TaskMgr mgr(3);
                      if (!mgr.Add("copy", "t2", getpid())) return 1;
                      return mgr.IsRunnable("copy", "t2", getpid(), nullptr, nullptr) == 1 ? 0 : 2;
                  }),
                  0);
    }
    ASSERT_EQ(velmtest::Sh("rm -rf " + secret), 0);
}

// Lists users and groups as the file manager does; 0 when both listings work.
int ListBoth(const char* authType) {
    return velmtest::RunInChild([authType] {
        Utils::SetSleepScaleForTest(0);
        Json::Value out;
        Cfg::VFSUser user;
        Cfg::VFSGroup group;
        ResetError();
        if (!user.List(0, 1, authType, "", "", false, false, out)) return 10 + GetError();
        if (!group.List(0, 1, authType, "", "", false, true, out)) return 100 + GetError();
        return 0;
    });
}

// The platform's shared lock and marker files in /tmp keep their names. velmuser2 plants them
// first (a file of its own that it holds locked, a link to a root file, a folder, a FIFO, a
// pid file naming its own process, an update marker): the listing still takes root's locks,
// writes nothing through a link, and stays busy for nothing of velmuser2's.
TEST(IsolationFiles, SharedPlatformLockAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string victim = velmtest::ScratchDir() + "/root-file";
    ASSERT_TRUE(velmtest::WriteFile(victim, "root's\n", 0644));
    struct Plant {
        const char* what;
        std::string userlock;   // shell run as velmuser2 for /tmp/userlock
        std::string grouplock;  // and for /tmp/grouplock
    } plants[] = {
        {"own file, link", "umask 0; : > /tmp/userlock", "ln -s " + victim + " /tmp/grouplock"},
        {"folder, fifo", "mkdir -m 0777 /tmp/userlock && : > /tmp/userlock/x", "mkfifo -m 0666 /tmp/grouplock"},
        {"link to nothing, socket", "ln -s /tmp/nothing-here /tmp/userlock",
         "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('/tmp/grouplock')\""},
    };
    pid_t holder = 0;
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        velmtest::Sh("rm -rf /tmp/userlock /tmp/grouplock /tmp/.userlock.* /tmp/domain_user.pid /tmp/domain_updating");
        ASSERT_EQ(velmtest::RunAsUser(
                      kUser2,
                      [&] { return velmtest::Sh(p.userlock + " && " + p.grouplock + " && : > /tmp/domain_updating"); }),
                  0);
        holder = HoldAsUser2("/tmp/userlock");
        // velmuser2's long-lived process: its pid goes into the planted pid file.
        pid_t running = holder != 0 ? holder : getpid();
        ASSERT_EQ(
            velmtest::RunAsUser(
                kUser2, [&] { return velmtest::Sh("echo " + std::to_string(running) + " > /tmp/domain_user.pid"); }),
            0);
        EXPECT_EQ(ListBoth("domain"), 0);
        EXPECT_EQ(ListBoth("local"), 0);
        for (const char* path : {"/tmp/userlock", "/tmp/grouplock"}) {
            SCOPED_TRACE(path);
            struct stat st;
            ASSERT_EQ(lstat(path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 077, 0u);
            EXPECT_EQ(HoldAsUser2(path), 0) << "velmuser2 can hold root's lock";
        }
        EXPECT_EQ(velmtest::ReadFile(victim), "root's\n");
        EXPECT_NE(access("/tmp/nothing-here", F_OK), 0);
        if (holder != 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
    // Root's own pid file and marker still count.
    velmtest::Sh("rm -f /tmp/domain_user.pid /tmp/domain_updating");
    ASSERT_TRUE(velmtest::WriteFile("/tmp/domain_user.pid", std::to_string(getpid()) + "\n"));
    EXPECT_EQ(ListBoth("domain"), 10 + VFS_ERR_BUSY);
    unlink("/tmp/domain_user.pid");
    ASSERT_TRUE(velmtest::WriteFile("/tmp/domain_updating", ""));
    EXPECT_EQ(velmtest::RunInChild([] {
                  Json::Value out;
                  Cfg::VFSUser user;
                  ResetError();
                  EXPECT_FALSE(user.List(0, 1, "domain", "", "", false, false, out));
                  EXPECT_EQ(GetError(), VFS_ERR_BUSY);
                  return 0;
              }),
              0);
    unlink("/tmp/domain_updating");
}

// velmuser1's own FUSE server at its FUSE folder, serving links (run as velmuser1 through
// fusermount3, with allow_other as the deployment sets it); its pid once the mount is up, 0 on
// failure.
pid_t ServeLinks(const std::string& mountPoint, const std::vector<std::string>& links) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(velmtest::RunAsUser(kUser1, [&] {
            std::vector<std::string> args = {VELMTEST_LINK_FUSE, mountPoint};
            args.insert(args.end(), links.begin(), links.end());
            args.insert(args.end(), {"--", "-o", "allow_other"});
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            return 127;
        }));
    }
    if (pid < 0) return 0;
    const bool up =
        WaitUntil([&] { return velmtest::Sh("grep -q ' " + mountPoint + " fuse' /proc/self/mounts") == 0; }, 5000);
    if (!up) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

// velmuser1 serves links below its FUSE folder, from its own FUSE server and from a plain folder
// left there: to a root-only file, to nothing, into velmuser2's FUSE folder and through a linked
// folder. Root's looks for velmuser1 (size, existence, attributes, the cache-clean mark) learn
// nothing through them; velmuser1's own file and attribute are still seen.
TEST(IsolationFiles, FuseFolderLinkAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string rootOnly = velmtest::ScratchDir() + "/fuse-root-only";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + rootOnly + " && chmod 0700 " + rootOnly + " && printf 0123456789 > " +
                           rootOnly + "/file && setfattr -n user.id -v root-secret " + rootOnly + "/file"),
              0);
    const std::string mine = "/var/tmp/user/2001/gvfs";
    const std::string theirs = "/var/tmp/user/2002/gvfs";
    const std::vector<std::string> served = {"root=" + rootOnly + "/file", "none=/nothing/here",
                                             "other=" + theirs + "/x"};
    for (const bool fuse : {true, false}) {
        SCOPED_TRACE(fuse ? "velmuser1's FUSE server" : "a plain folder");
        // What an earlier session left there (a FUSE mount, files) goes first.
        velmtest::Sh(
            "for u in 2001 2002; do umount -l /var/tmp/user/$u/gvfs 2>/dev/null; rm -rf /var/tmp/user/$u/gvfs; "
            "done");
        ASSERT_EQ(velmtest::Sh("mkdir -p /var/tmp/user && chmod 0755 /var/tmp/user && for u in 2001 2002; do "
                               "mkdir -p /var/tmp/user/$u/gvfs && chown -R $u:100 /var/tmp/user/$u && "
                               "chmod -R 0700 /var/tmp/user/$u; done && printf 12345678901234567890 > " +
                               theirs + "/x && chown 2002 " + theirs + "/x"),
                  0);
        pid_t server = 0;
        if (fuse) {
            server = ServeLinks(mine, served);
            ASSERT_NE(server, 0);
        } else {
            ASSERT_EQ(velmtest::RunAsUser(kUser1,
                                          [&] {
                                              std::string cmd = "cd " + mine +
                                                                " && printf abc > own && mkdir -p d && ln -sf " +
                                                                rootOnly + " d/up";
                                              for (const std::string& l : served) {
                                                  const size_t eq = l.find('=');
                                                  cmd += " && ln -sf " + l.substr(eq + 1) + " " + l.substr(0, eq);
                                              }
                                              return velmtest::Sh(cmd);
                                          }),
                      0);
        }
        const char* links[] = {"root", "none", "other", "d/up/file", "d/up"};
        EXPECT_EQ(velmtest::RunInChild([&] {
                      ActFor(kUser1.uid);
                      for (const char* l : links) {
                          SCOPED_TRACE(l);
                          const std::string path = mine + "/" + l;
                          struct stat64 st = {};
                          errno = 0;
                          EXPECT_EQ(Utils::FuseStat(kUser1.uid, path, &st), -1) << "size " << st.st_size;
                          EXPECT_EQ(errno, ELOOP);
                          EXPECT_FALSE(Utils::FuseExists(kUser1.uid, path));
                          char value[64];
                          EXPECT_EQ(Utils::FuseGetXattr(kUser1.uid, path, "user.id", value, sizeof(value)), -1);
                          EXPECT_EQ(errno, ELOOP);
                          EXPECT_EQ(Utils::FuseSetXattr(kUser1.uid, path, "user.mark", "", 0, 0), -1);
                      }
                      // Outside the folder or climbing out of it: refused before any look.
                      struct stat64 st;
                      EXPECT_EQ(Utils::FuseStat(kUser1.uid, theirs + "/x", &st), -1);
                      EXPECT_EQ(Utils::FuseStat(kUser1.uid, mine + "/../../2002/gvfs/x", &st), -1);
                      // velmuser1's own file.
                      EXPECT_EQ(Utils::FuseStat(kUser1.uid, mine + "/own", &st), 0);
                      EXPECT_EQ(st.st_size, 3);
                      EXPECT_TRUE(Utils::FuseExists(kUser1.uid, mine + "/own"));
                      if (fuse) {
                          char value[64] = {};
                          EXPECT_EQ(Utils::FuseGetXattr(kUser1.uid, mine + "/own", "user.id", value, sizeof(value)), 6);
                          EXPECT_STREQ(value, "own-id");
                          EXPECT_EQ(Utils::FuseSetXattr(kUser1.uid, mine + "/own", "user.mark", "", 0, 0), 0);
                      }
                      return 0;
                  }),
                  0);
        // Nothing was marked through a link.
        EXPECT_NE(velmtest::Sh("getfattr -n user.mark " + rootOnly + "/file >/dev/null 2>&1"), 0);
        EXPECT_EQ(velmtest::Sh("getfattr -n user.id " + rootOnly + "/file >/dev/null 2>&1"), 0);
        if (server > 0) {
            velmtest::Sh("umount -l " + mine);
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
    }
}

// A second name of a root-only file at velmuser2's store name (planted here by root, as a
// kernel without protected_hardlinks lets any user link a file it cannot read): root neither
// hands its content to velmuser2 nor copies it into velmuser2's folder, nor changes it.
TEST(IsolationFiles, StoreHardLinkAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string secret = "/usr/velm/etc/velmvfs/velmtest-root-only.conf";
    const std::string folder = "/usr/velm/etc/velmvfs/2002";
    const std::string store = folder + "/servers.conf";
    const std::string secretText = "{\"servers\": {}, \"clientSecret\": \"s3cr3t-of-root\"}";
    auto appendAs2 = [&](const char* id) {
        return velmtest::RunInChild([&] {
            ActFor(kUser2.uid);
            Json::Value conf(Json::objectValue);
            (void)CfgAccess(kUser2.uid, VFS_CONFIG_MODE_PROFILE, VFS_CONFIG_ACTION_READ, conf);
            Json::Value rec(Json::objectValue);
            rec["protocol"] = "ftp";
            const bool appended = CfgAppend(kUser2.uid, VFS_CONFIG_MODE_PROFILE, id, rec);
            Json::Value got;
            (void)CfgGetByID(kUser2.uid, VFS_CONFIG_MODE_PROFILE, id, got);
            const std::string seen = conf.toStyledString() + got.toStyledString();
            if (seen.find("s3cr3t") != std::string::npos) return 2;
            return appended ? 0 : 1;
        });
    };
    ASSERT_EQ(velmtest::Sh("rm -rf " + folder + " " + secret), 0);
    ASSERT_EQ(appendAs2("ftp://a@h"), 0);  // the user's folder and store as root makes them
    ASSERT_EQ(velmtest::Sh("printf '%s' '" + secretText + "' > " + secret + " && chmod 0600 " + secret +
                           " && touch -d 2001-01-01 " + secret + " && ln -f " + secret + " " + store),
              0);
    struct stat before;
    ASSERT_EQ(stat(secret.c_str(), &before), 0);
    ASSERT_EQ(before.st_nlink, 2u);

    EXPECT_NE(appendAs2("ftp://b@h"), 2) << "the root-only content reached velmuser2";
    struct stat after;
    ASSERT_EQ(stat(secret.c_str(), &after), 0);
    EXPECT_EQ(velmtest::ReadFile(secret), secretText);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::string copies;
    velmtest::Sh("grep -rl s3cr3t " + folder + " | xargs -r stat -c %h:%n", &copies);
    EXPECT_EQ(copies.find("1:"), std::string::npos) << "root copied the root-only content: " << copies;
    ASSERT_EQ(velmtest::Sh("rm -rf " + secret + " " + store), 0);
}

// A store root that someone else made before root came (velmuser2 in /var/tmp, right after
// boot; a folder left to velmuser2 under /usr/velm/etc): root moves it aside with everything
// velmuser2 put in it and makes its own; velmuser1's records work and none of velmuser2's
// planted ones is read.
TEST(IsolationFiles, ForeignStoreRootAttacks) {
    VELMTEST_ASSERT_ISOLATED();
    // /var/tmp/velmvfs as a plain folder of /var/tmp (the test world mounts one over it).
    velmtest::Sh("umount /var/tmp/velmvfs 2>/dev/null; rm -rf /var/tmp/velmvfs /var/tmp/.velmvfs.foreign.*");
    const std::string planted = "{\"servers\": {\"ftp://planted@h\": {\"protocol\": \"file\"}}}";
    struct Case {
        VFS_CONFIG_MODE mode;
        const char* root;
        const char* file;
        std::string asRoot;  // the state root finds
    } cases[] = {
        {VFS_CONFIG_MODE_CONNECT, "/var/tmp/velmvfs", "connect.conf", ""},
        {VFS_CONFIG_MODE_PROFILE, "/usr/velm/etc/velmvfs", "servers.conf",
         "rm -rf /usr/velm/etc/velmvfs && mkdir -p /usr/velm/etc/velmvfs && chown 2002 /usr/velm/etc/velmvfs && "
         "chmod 0777 /usr/velm/etc/velmvfs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        if (!c.asRoot.empty()) {
            ASSERT_EQ(velmtest::Sh(c.asRoot), 0);
        }
        const std::string root = c.root;
        ASSERT_EQ(velmtest::RunAsUser(kUser2,
                                      [&] {
                                          return velmtest::Sh("mkdir -p -m 0777 " + root + "/2001 && chmod 0777 " +
                                                              root + " && printf '%s' '" + planted + "' > " + root +
                                                              "/2001/" + c.file + " && chmod 0666 " + root + "/2001/" +
                                                              c.file);
                                      }),
                  0);
        EXPECT_EQ(velmtest::RunInChild([&] {
                      ActFor(kUser1.uid);
                      Json::Value conf(Json::objectValue);
                      EXPECT_TRUE(CfgAccess(kUser1.uid, c.mode, VFS_CONFIG_ACTION_READ, conf)) << "code " << GetError();
                      EXPECT_FALSE(conf["servers"].isMember("ftp://planted@h"));
                      Json::Value rec(Json::objectValue);
                      rec["protocol"] = "ftp";
                      EXPECT_TRUE(CfgAppend(kUser1.uid, c.mode, "ftp://a@h", rec)) << "code " << GetError();
                      Json::Value got;
                      EXPECT_TRUE(CfgGetByID(kUser1.uid, c.mode, "ftp://a@h", got));
                      return 0;
                  }),
                  0);
        struct stat st;
        ASSERT_EQ(lstat(c.root, &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(lstat((root + "/2001").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser1.uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// The session's pid and address files are written with the user as effective user and root's
// group, into a folder of the user's own. velmuser1 swaps that folder, over and over, for a
// link to a folder that only root's group may write while root writes a pid file into it:
// nothing may land in root's folder, and root's write into the user's own folder still works.
TEST(IsolationFiles, PidFileFolderSwapAttacks) {
    const std::string base = velmtest::MakeFixtureDir("pid-swap");
    const std::string own = base + "/run";        // velmuser1's own, as its runtime folder
    const std::string target = base + "/group0";  // root's, writable by root's group only
    ASSERT_EQ(velmtest::Sh("mkdir -m 0700 " + own + " " + own + "/velmvfs && chown -R 2001:100 " + own +
                           " && mkdir -m 0770 " + target),
              0);
    const std::string pidFile = own + "/velmvfs/gvfsd.pid";
    ASSERT_NE(velmtest::RunAsUser(velmtest::kUser1, [&] { return velmtest::Sh("touch " + target + "/mine"); }), 0);

    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        _exit(velmtest::RunAsUser(velmtest::kUser1, [&] {
            const std::string dir = own + "/velmvfs";
            const std::string hold = own + "/hold";
            for (int n = 0; access((base + "/stop").c_str(), F_OK) != 0; ++n) {
                if (rename(dir.c_str(), hold.c_str()) != 0) continue;
                if (symlink(target.c_str(), dir.c_str()) == 0) {
                    usleep(50);
                    unlink(dir.c_str());
                }
                if (rename(hold.c_str(), dir.c_str()) != 0) {
                    // root made the folder again meanwhile: keep its folder aside
                    rename(dir.c_str(), (own + "/aside" + std::to_string(n)).c_str());
                    rename(hold.c_str(), dir.c_str());
                }
            }
            return 0;
        }));
    }
    EXPECT_EQ(velmtest::RunInChild([&] {
                  ActFor(velmtest::kUser1.uid);
                  Identity::Scoped asUser(velmtest::kUser1.uid, 0);
                  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                  while (std::chrono::steady_clock::now() < end && access((target + "/gvfsd.pid").c_str(), F_OK) != 0) {
                      (void)Utils::CreatePidFile(pidFile.c_str(), 1234);
                  }
                  return 0;
              }),
              0);
    ASSERT_EQ(velmtest::Sh("touch " + base + "/stop"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    std::string listing;
    ASSERT_EQ(velmtest::Sh("ls -A " + target, &listing), 0);
    EXPECT_EQ(listing, "");

    // With the swapping over, root's write into the user's folder works.
    ASSERT_EQ(velmtest::Sh("rm -rf " + own + "/velmvfs " + own + "/hold && mkdir -m 0700 " + own +
                           "/velmvfs && chown 2001:100 " + own + "/velmvfs"),
              0);
    EXPECT_EQ(velmtest::RunInChild([&] {
                  ActFor(velmtest::kUser1.uid);
                  Identity::Scoped asUser(velmtest::kUser1.uid, 0);
                  return Utils::CreatePidFile(pidFile.c_str(), 1234) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(velmtest::ReadFile(pidFile), "1234\n");
    struct stat st;
    ASSERT_EQ(lstat(pidFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, velmtest::kUser1.uid);
}
