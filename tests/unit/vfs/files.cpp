// Small-file helpers and folder creation: lines, locked writes, pid files, MkdirP/CreateFolder
// errors, modes and owners, planted links.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/session_internal.h"

using namespace VELMVFS::Utils;
using velmtest::ScratchDir;

namespace {

std::string Fresh(const std::string& name) {
    static int n = 0;
    std::string dir = ScratchDir() + "/files-" + std::to_string(getpid()) + "-" + std::to_string(++n) + "-" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    return dir;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

bool IsDir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A child that holds a POSIX write lock on path until it is told to go.
struct LockHolder {
    pid_t pid = -1;
    int go[2] = {-1, -1};
    explicit LockHolder(const std::string& path) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go), 0);
        pid = fork();
        if (pid == 0) {
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl;
            memset(&fl, 0, sizeof(fl));
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            if (read(go[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 1) << "the lock holder could not lock " << path;
        close(ready[0]);
    }
    ~LockHolder() {
        if (write(go[1], "x", 1) != 1) {
        }
        int st;
        waitpid(pid, &st, 0);
        close(go[0]);
        close(go[1]);
    }
};

}  // namespace

TEST(Files, GetFileLine) {
    std::string dir = Fresh("line");
    struct Case {
        const char* content;  // null: no file
        bool ok;
        const char* line;
    } cases[] = {
        {nullptr, false, ""},     {"", false, ""},          {"first\nsecond\n", true, "first"},
        {"whole", true, "whole"}, {"\nsecond\n", true, ""}, {"1234\n", true, "1234"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir + "/f" + std::to_string(i++);
        if (c.content != nullptr) {
            ASSERT_TRUE(velmtest::WriteFile(path, c.content));
        }
        std::string line = "untouched";
        EXPECT_EQ(GetFileLine(path.c_str(), line), c.ok) << path;
        if (c.ok) {
            EXPECT_EQ(line, c.line);
        }
    }
    std::string line;
    EXPECT_FALSE(GetFileLine(nullptr, line));
    if (velmtest::Isolated()) {
        EXPECT_TRUE(velmtest::SyslogGrep("Can't open file " + dir + "/f0").empty()) << "a missing file is silent";
    }
}

TEST(Files, CreatePidFileAndParents) {
    std::string dir = Fresh("pid");
    std::string path = dir + "/a/b/gvfsd.pid";
    ASSERT_TRUE(CreatePidFile(path.c_str(), 1234));
    EXPECT_EQ(velmtest::ReadFile(path), "1234\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    // Missing parents: root's, writable by root only.
    EXPECT_EQ(ModeOf(dir + "/a"), 0755u);
    EXPECT_EQ(ModeOf(dir + "/a/b"), 0755u);
    // A rewrite replaces the whole content.
    ASSERT_TRUE(CreatePidFile(path.c_str(), 7));
    EXPECT_EQ(velmtest::ReadFile(path), "7\n");
    ASSERT_TRUE(CreateFile(path.c_str(), "unix:path=/x"));
    EXPECT_EQ(velmtest::ReadFile(path), "unix:path=/x\n");
    EXPECT_FALSE(CreateFile(nullptr, "x"));
    EXPECT_FALSE(CreateFile(path.c_str(), nullptr));
}

// A file that another process holds locked is left alone, and the call still succeeds; the
// folder that holds it is there already for MkdirP.
TEST(Files, LockHeldByAnotherProcess) {
    std::string dir = Fresh("lock");
    std::string folder = dir + "/lock/user/2001";
    ASSERT_EQ(MkdirP(folder.c_str(), nullptr, 1, -1, -1, 0777), 0);
    std::string path = folder + "/mnt.lock";
    ASSERT_TRUE(velmtest::WriteFile(path, "held\n", 0600));
    {
        LockHolder holder(path);
        EXPECT_TRUE(CreateFile(path.c_str(), "new"));
        EXPECT_EQ(velmtest::ReadFile(path), "held\n");
        EXPECT_EQ(MkdirP(folder.c_str(), nullptr, 1, -1, -1, 0777), 0);
        EXPECT_TRUE(CreateFolder(folder.c_str(), nullptr, true, -1, -1, 0777));
        // The locked file as the last component: a non-folder, kept without replacement.
        errno = 0;
        EXPECT_EQ(MkdirP(path.c_str(), nullptr, 0, -1, -1, 0777), -1);
        EXPECT_EQ(VLIBCErrGet(), 0x0800);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_TRUE(CreateFile(path.c_str(), "new"));
    EXPECT_EQ(velmtest::ReadFile(path), "new\n");
}

TEST(Files, MkdirPErrors) {
    std::string dir = Fresh("errors");
    ASSERT_TRUE(velmtest::WriteFile(dir + "/plain", "x"));
    ASSERT_TRUE(velmtest::WriteFile(dir + "/inner", "x"));
    struct Case {
        std::string path;
        int replace;
        int rc;
        int velmerr;
        int err;      // 0: not checked
        size_t stop;  // expected *end offset; npos: not checked
    } cases[] = {
        {dir + "/plain", 0, -1, 0x0800, EEXIST, dir.size() + 6},
        {dir + "/inner/x/y", 0, -1, 0xA100, ENOTDIR, dir.size() + 6},
        {"/proc/velm-no-such/x", 0, -1, 0x3C00, 0, std::string("/proc/velm-no-such").size()},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        errno = 0;
        EXPECT_EQ(MkdirP(c.path.c_str(), &end, c.replace, -1, -1, 0777), c.rc) << c.path;
        int e = errno;
        EXPECT_EQ(VLIBCErrGet(), c.velmerr) << c.path;
        if (c.err != 0) {
            EXPECT_EQ(e, c.err) << c.path;
        }
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(static_cast<size_t>(end - c.path.c_str()), c.stop) << c.path;
    }
    char* end = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(MkdirP(nullptr, &end, 0, -1, -1, 0777), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_EQ(MkdirP("", &end, 0, -1, -1, 0777), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_EQ(end, reinterpret_cast<char*>(0x1)) << "end untouched for a bad argument";
    EXPECT_FALSE(CreateFolder(nullptr, nullptr, true, -1, -1, 0777));

    // Replacement turns the non-folders into folders.
    EXPECT_EQ(MkdirP((dir + "/plain").c_str(), nullptr, 1, -1, -1, 0777), 0);
    EXPECT_TRUE(IsDir(dir + "/plain"));
    EXPECT_EQ(MkdirP((dir + "/inner/x/y").c_str(), nullptr, 1, -1, -1, 0777), 0);
    EXPECT_TRUE(IsDir(dir + "/inner/x/y"));
}

TEST(Files, MkdirPWalk) {
    std::string dir = Fresh("walk");
    char* end = nullptr;
    const char* root = "/";
    EXPECT_EQ(MkdirP(root, &end, 0, -1, -1, 0777), 0);
    std::string p = dir + "/a//b/";
    EXPECT_EQ(MkdirP(p.c_str(), &end, 0, -1, -1, 0777), 0);
    EXPECT_EQ(end, p.c_str() + p.size() - 1) << "end at the trailing slash";
    EXPECT_TRUE(IsDir(dir + "/a/b"));
    std::string q = dir + "/a/b";
    EXPECT_EQ(MkdirP(q.c_str(), &end, 0, -1, -1, 0777), 0) << "an existing folder is success";
    EXPECT_EQ(end, q.c_str() + q.size());
    // Relative paths walk from the working folder.
    int rc = velmtest::RunInChild([dir] {
        if (chdir(dir.c_str()) != 0) return 2;
        EXPECT_EQ(MkdirP("rel/x", nullptr, 0, -1, -1, 0777), 0);
        EXPECT_TRUE(IsDir(dir + "/rel/x"));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Modes: an explicit mode is exact for the leaf whatever the umask, folders made on the way
// get 0755 (01777 on the way to a leaf others may write); -1 is 0777 under the umask.
// Owners: only created folders get them.
TEST(Files, ModesAndOwners) {
    std::string dir = Fresh("modes");
    int rc = velmtest::RunInChild([dir] {
        umask(077);
        EXPECT_EQ(MkdirP((dir + "/m1/m2").c_str(), nullptr, 0, -1, -1, 0750), 0);
        EXPECT_EQ(ModeOf(dir + "/m1"), 0755u);
        EXPECT_EQ(ModeOf(dir + "/m1/m2"), 0750u);
        EXPECT_EQ(umask(077), 077u) << "umask restored";
        EXPECT_EQ(MkdirP((dir + "/u1").c_str(), nullptr, 0, -1, -1, -1), 0);
        EXPECT_EQ(ModeOf(dir + "/u1"), 0700u);
        umask(022);
        EXPECT_EQ(MkdirP((dir + "/u2").c_str(), nullptr, 0, -1, -1, -1), 0);
        EXPECT_EQ(ModeOf(dir + "/u2"), 0755u);
        umask(0777);
        EXPECT_TRUE(CreateFolder((dir + "/c1/c2").c_str(), nullptr, true, -1, -1, 0777));
        EXPECT_EQ(ModeOf(dir + "/c1"), 01777u);
        EXPECT_EQ(ModeOf(dir + "/c1/c2"), 0777u);
        EXPECT_TRUE(CreateFolder((dir + "/c3").c_str(), nullptr, true, -1, -1, 02770));
        EXPECT_EQ(ModeOf(dir + "/c3"), 02770u);

        // Owners: the existing parent keeps root, the created ones get 2001:100.
        EXPECT_EQ(MkdirP((dir + "/m1/o1/o2").c_str(), nullptr, 0, 2001, 100, 0700), 0);
        struct stat st;
        EXPECT_EQ(lstat((dir + "/m1").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        for (auto sub : {std::make_pair("/m1/o1", 0755u), std::make_pair("/m1/o1/o2", 0700u)}) {
            EXPECT_EQ(lstat((dir + sub.first).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 2001u) << sub.first;
            EXPECT_EQ(st.st_gid, 100u) << sub.first;
            EXPECT_EQ(st.st_mode & 07777, sub.second) << sub.first;
        }
        // A -1 half of the owner pair is the effective ID.
        EXPECT_EQ(MkdirP((dir + "/o3").c_str(), nullptr, 0, -1, 100, 0755), 0);
        EXPECT_EQ(lstat((dir + "/o3").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 100u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// CreateFolder works as root even when the effective user is an ordinary user, and gives
// the identity back.
TEST(Files, CreateFolderAsRoot) {
    std::string dir = Fresh("asroot");
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    int rc = velmtest::RunInChild([dir] {
        if (setresgid(-1, 0, -1) != 0 || setresuid(-1, 2001, -1) != 0) return 3;
        EXPECT_EQ(MkdirP((dir + "/x").c_str(), nullptr, 0, -1, -1, 0777), -1) << "the user cannot write there";
        EXPECT_EQ(VLIBCErrGet(), 0x3C00);
        EXPECT_TRUE(CreateFolder((dir + "/x/y").c_str(), nullptr, true, -1, -1, 0777));
        EXPECT_TRUE(IsDir(dir + "/x/y"));
        EXPECT_EQ(geteuid(), 2001u);
        EXPECT_EQ(getegid(), 0u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Links that a user plants where root creates folders or writes files are not followed.
TEST(Files, PlantedLinksNotFollowed) {
    std::string dir = Fresh("links");
    std::string target = dir + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::string precious = dir + "/precious";
    ASSERT_TRUE(velmtest::WriteFile(precious, "keep\n", 0644));
    std::string userDir = dir + "/userdir";
    ASSERT_EQ(mkdir(userDir.c_str(), 0777), 0);
    ASSERT_EQ(chown(userDir.c_str(), 2001, 100), 0);
    // The user plants links as itself.
    int rc = velmtest::RunAsUser(velmtest::kUser1, [&] {
        EXPECT_EQ(symlink(target.c_str(), (userDir + "/d").c_str()), 0);
        EXPECT_EQ(symlink(precious.c_str(), (userDir + "/f.pid").c_str()), 0);
        EXPECT_EQ(mkdir((userDir + "/p").c_str(), 0777), 0);
        EXPECT_EQ(symlink(precious.c_str(), (userDir + "/p/q").c_str()), 0);
        return 0;
    });
    ASSERT_EQ(rc, 0);

    // A folder path through the link: without replacement it fails, with it the link goes.
    EXPECT_EQ(MkdirP((userDir + "/d/sub").c_str(), nullptr, 0, -1, -1, 0777), -1);
    EXPECT_EQ(VLIBCErrGet(), 0xA100);
    EXPECT_FALSE(IsDir(target + "/sub"));
    EXPECT_EQ(MkdirP((userDir + "/d/sub").c_str(), nullptr, 1, 2001, 100, 0700), 0);
    EXPECT_TRUE(IsDir(userDir + "/d/sub"));
    EXPECT_FALSE(IsDir(target + "/sub"));
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "link target chowned";
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A pid file written through a planted link: refused, the target untouched.
    EXPECT_FALSE(CreatePidFile((userDir + "/f.pid").c_str(), 99));
    EXPECT_EQ(velmtest::ReadFile(precious), "keep\n");
    // A parent folder replaced by a link to a file.
    EXPECT_TRUE(CreatePidFile((userDir + "/p/q/x.pid").c_str(), 5));
    EXPECT_EQ(velmtest::ReadFile(precious), "keep\n");
    EXPECT_EQ(velmtest::ReadFile(userDir + "/p/q/x.pid"), "5\n");

    // A hard link to a file of root's is refused as well (several names).
    std::string hard = userDir + "/h.pid";
    ASSERT_EQ(link(precious.c_str(), hard.c_str()), 0);
    EXPECT_FALSE(CreatePidFile(hard.c_str(), 1));
    EXPECT_EQ(velmtest::ReadFile(precious), "keep\n");

    // A file another user owns is not written for root.
    std::string foreign = dir + "/foreign.pid";
    ASSERT_TRUE(velmtest::WriteFile(foreign, "9\n", 0666));
    ASSERT_EQ(chown(foreign.c_str(), 2002, 100), 0);
    int rc2 = velmtest::RunInChild([&] {
        unsetenv("VELMVFS_UID");
        EXPECT_FALSE(CreatePidFile(foreign.c_str(), 1));
        return 0;
    });
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(velmtest::ReadFile(foreign), "9\n");
}

// The session start writes the pid files as the user (root in the real and saved IDs); the
// user reads them back.
TEST(Files, PidFileAsTestUser) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string path = "/var/tmp/user/2001/velmvfs/gvfsd.pid";
    // As the session start does, root prepares the user's runtime folder first.
    ASSERT_EQ(velmtest::RunInChild([] {
                  setenv("VELMVFS_UID", "2001", 1);
                  return VELMVFS::Session::PrepareRuntimeFolder(2001) ? 0 : 1;
              }),
              0);
    int rc = velmtest::RunInChild([&] {
        if (setresgid(-1, 0, -1) != 0 || setresuid(-1, 2001, -1) != 0) return 3;
        EXPECT_TRUE(CreatePidFile(path.c_str(), 4321));
        return 0;
    });
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2001u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    rc = velmtest::RunAsUser(velmtest::kUser1, [&] {
        std::string line;
        EXPECT_TRUE(GetFileLine(path.c_str(), line));
        EXPECT_EQ(line, "4321");
        // Rewritten by the user alone.
        EXPECT_TRUE(CreatePidFile(path.c_str(), 8));
        EXPECT_TRUE(GetFileLine(path.c_str(), line));
        EXPECT_EQ(line, "8");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Another user can neither read nor replace it.
    rc = velmtest::RunAsUser(velmtest::kUser2, [&] {
        std::string line;
        EXPECT_FALSE(GetFileLine(path.c_str(), line));
        EXPECT_NE(unlink(path.c_str()), 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Files, GetFileInfo) {
    std::string dir = Fresh("info");
    std::string path = dir + "/f";
    ASSERT_TRUE(velmtest::WriteFile(path, "x", 0640));
    ASSERT_EQ(chown(path.c_str(), 2001, 100), 0);
    std::string user, group;
    unsigned mode = 0;
    ASSERT_TRUE(GetFileInfo(path.c_str(), user, group, mode));
    EXPECT_EQ(user, "velmuser1");
    EXPECT_EQ(group, "users");
    EXPECT_EQ(mode, static_cast<unsigned>(S_IFREG | 0640));
    EXPECT_FALSE(GetFileInfo((dir + "/missing").c_str(), user, group, mode));
    EXPECT_FALSE(GetFileInfo(nullptr, user, group, mode));
}
