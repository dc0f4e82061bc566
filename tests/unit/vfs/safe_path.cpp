// The safe file primitives: the walker (links, "..", owner checks; openat2 and the
// name-by-name walk give the same answers), folder repair, checked reads, atomic writes.
#include "vfs/safe_path.h"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"

using namespace VELMVFS::SafePath;

namespace {

constexpr uid_t kUser = 1001;  // any uid but root's serves as "the user"
constexpr uid_t kOther = 1002;

std::string Fresh(const std::string& name) {
    static int n = 0;
    std::string dir =
        velmtest::ScratchDir() + "/safe-" + std::to_string(getpid()) + "-" + std::to_string(++n) + "-" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    return dir;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

struct stat Lstat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The same walk answers, through openat2 and through the name-by-name walk.
class SafeOpen : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ForceNameByNameWalk(GetParam()); }
    void TearDown() override { ForceNameByNameWalk(false); }
};

TEST_P(SafeOpen, RefusesLinksAndEscapes) {
    const std::string top = Fresh("walk");
    ASSERT_EQ(mkdir((top + "/a").c_str(), 0755), 0);
    Write(top + "/a/file", "data");
    Write(top + "/secret", "root only");
    ASSERT_EQ(symlink("../secret", (top + "/a/up").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (top + "/a/abs").c_str()), 0);
    ASSERT_EQ(symlink("nothing-here", (top + "/a/dangling").c_str()), 0);
    ASSERT_EQ(symlink(".", (top + "/a/loopdir").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/root", (top + "/a/magic").c_str()), 0);
    UniqueFd base(open((top + "/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base);

    struct Case {
        const char* path;
        int flags;
        int err;  // 0: opens
    } cases[] = {
        {"file", O_RDONLY, 0},
        {"./file", O_PATH, 0},
        {"up", O_RDONLY, ELOOP},
        {"up", O_PATH, ELOOP},
        {"abs", O_PATH | O_NOFOLLOW, ELOOP},
        {"dangling", O_PATH, ELOOP},
        {"dangling", O_WRONLY | O_CREAT, ELOOP},
        {"loopdir/file", O_RDONLY, ELOOP},
        {"magic/etc/passwd", O_RDONLY, ELOOP},
        {"../secret", O_RDONLY, EXDEV},
        {"/etc/passwd", O_RDONLY, EXDEV},
        {"missing", O_PATH, ENOENT},
        {"loopdir", O_PATH | O_DIRECTORY, ELOOP},
        {"file/x", O_PATH, ENOTDIR},
    };
    for (const Case& c : cases) {
        errno = 0;
        UniqueFd fd = Open(base.Get(), c.path, kNoLinks | kBeneath, c.flags);
        if (c.err == 0) {
            EXPECT_TRUE(fd) << c.path << ": " << strerror(errno);
        } else {
            EXPECT_FALSE(fd) << c.path;
            EXPECT_EQ(errno, c.err) << c.path << ": " << strerror(errno);
        }
    }
    // Nothing was made through the dangling link.
    EXPECT_NE(access((top + "/a/nothing-here").c_str(), F_OK), 0);
}

TEST_P(SafeOpen, OwnerCheckOnEveryFolder) {
    const std::string top = Fresh("owner");
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    for (const char* d : {"/mine", "/mine/in", "/foreign", "/open", "/sticky"})
        ASSERT_EQ(mkdir((top + d).c_str(), 0700), 0);
    ASSERT_EQ(chown((top + "/mine").c_str(), kUser, 100), 0);
    ASSERT_EQ(chown((top + "/mine/in").c_str(), kUser, 100), 0);
    ASSERT_EQ(chown((top + "/foreign").c_str(), kOther, 100), 0);
    ASSERT_EQ(chmod((top + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((top + "/sticky").c_str(), 01777), 0);
    for (const char* f : {"/mine/in/f", "/foreign/f", "/open/f", "/sticky/f", "/sticky/theirs"})
        Write(top + f, "x");
    ASSERT_EQ(chown((top + "/mine/in/f").c_str(), kUser, 100), 0);
    ASSERT_EQ(chown((top + "/sticky/theirs").c_str(), kOther, 100), 0);

    struct Case {
        const char* path;
        bool opens;
    } cases[] = {
        {"/mine/in/f", true}, {"/foreign/f", false}, {"/open/f", false}, {"/sticky/f", true}, {"/sticky/theirs", false},
    };
    for (const Case& c : cases) {
        UniqueFd fd = Open(AT_FDCWD, top + c.path, kNoLinks | kOwnerCheck, O_RDONLY, kUser);
        EXPECT_EQ(static_cast<bool>(fd), c.opens) << c.path;
        if (!c.opens) {
            EXPECT_EQ(errno, EPERM) << c.path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, SafeOpen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "NameByName" : "Openat2"; });

TEST(SafePath, OpenParentNames) {
    const std::string top = Fresh("parent");
    std::string name;
    UniqueFd fd = OpenParent(AT_FDCWD, top + "/leaf/", kNoLinks, name);
    EXPECT_TRUE(fd) << strerror(errno);
    EXPECT_EQ(name, "leaf");
    for (const char* bad : {"", "/", "x/..", "."}) {
        EXPECT_FALSE(OpenParent(AT_FDCWD, bad, kNoLinks, name)) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
}

// Whatever stands at the name, MakeFolder ends with a folder of the wanted owner and mode,
// and nothing foreign is followed, chowned or chmodded.
TEST(SafePath, MakeFolderRepairsWhatIsPlanted) {
    const std::string top = Fresh("make");
    UniqueFd dir(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string target = Fresh("target");
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    struct Case {
        const char* what;
        bool asideExpected;
        void (*plant)(const std::string& path, const std::string& target);
    } cases[] = {
        {"nothing", false,
         [](const std::string&, const std::string&) {
         }},
        {"link", false,
         [](const std::string& p, const std::string& t) {
             ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
         }},
        {"fifo", false,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         }},
        {"file", false,
         [](const std::string& p, const std::string&) {
             Write(p, "x");
         }},
        {"socket", false,
         [](const std::string& p, const std::string&) {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             struct sockaddr_un a = {};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof(a.sun_path), "%s", p.c_str());
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
             close(s);
         }},
        {"foreign folder", true,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
             ASSERT_EQ(chown(p.c_str(), kOther, 100), 0);
         }},
        {"own folder, wrong mode", false,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
             ASSERT_EQ(chown(p.c_str(), kUser, 100), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(++n);
        c.plant(top + "/" + name, target);
        UniqueFd fd = MakeFolder(dir.Get(), name.c_str(), kUser, 100, 0700);
        ASSERT_TRUE(fd) << c.what << ": " << strerror(errno);
        struct stat st = Lstat(top + "/" + name);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_uid, kUser) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0700U) << c.what;
        struct stat viaFd;
        ASSERT_EQ(fstat(fd.Get(), &viaFd), 0);
        EXPECT_EQ(viaFd.st_ino, st.st_ino) << c.what;
        const std::string cmd = "ls -a " + top + " | grep -q '^\\." + name + "\\.foreign\\.'";
        const bool aside = system(cmd.c_str()) == 0;
        EXPECT_EQ(aside, c.asideExpected) << c.what;
    }
    struct stat st = Lstat(target);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
}

TEST(SafePath, ReadRegularRefusesWhatIsNotAFile) {
    const std::string top = Fresh("read");
    Write(top + "/ok", "hello");
    Write(top + "/big", std::string(100, 'x'));
    Write(top + "/theirs", "x");
    ASSERT_EQ(chown((top + "/theirs").c_str(), kOther, 100), 0);
    Write(top + "/open", "x");
    ASSERT_EQ(chmod((top + "/open").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(symlink("ok", (top + "/link").c_str()), 0);
    Write(top + "/named-twice", "x");
    ASSERT_EQ(link((top + "/named-twice").c_str(), (top + "/second-name").c_str()), 0);
    FileCheck check;
    check.maxBytes = 64;
    check.ownerCheck = true;
    check.owner = kUser;
    check.notWritableByOthers = true;
    check.singleName = true;
    struct Case {
        const char* name;
        int err;
    } cases[] = {{"ok", 0},        {"big", EFBIG},  {"theirs", EPERM},     {"open", EPERM},
                 {"fifo", EINVAL}, {"link", ELOOP}, {"second-name", EPERM}};
    for (const Case& c : cases) {
        std::string data;
        errno = 0;
        const bool ok = ReadRegular(AT_FDCWD, top + "/" + c.name, kNoLinks, check, data);
        EXPECT_EQ(ok, c.err == 0) << c.name;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.name;
        } else {
            EXPECT_EQ(data, "hello");
        }
    }
}

TEST(SafePath, WriteAtomicReplacesWholeAndCleansStaleTemps) {
    const std::string top = Fresh("write");
    UniqueFd dir(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A writer that died left its temporary file; a live one holds its lock.
    Write(top + "/.store.conf.dead01", "old secret");
    Write(top + "/.store.conf.live01", "in use");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((top + "/.store.conf.live01").c_str(), O_RDONLY | O_CLOEXEC);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // A link planted at the name is replaced, not written through.
    Write(top + "/victim", "keep");
    ASSERT_EQ(symlink("victim", (top + "/store.conf").c_str()), 0);
    ASSERT_TRUE(WriteAtomic(dir.Get(), "store.conf", "{}\n", 0640, kUser, 100));
    struct stat st = Lstat(top + "/store.conf");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    std::string data;
    ASSERT_TRUE(ReadRegular(dir.Get(), "store.conf", kNoLinks | kBeneath, FileCheck(), data));
    EXPECT_EQ(data, "{}\n");
    ASSERT_TRUE(ReadRegular(dir.Get(), "victim", kNoLinks | kBeneath, FileCheck(), data));
    EXPECT_EQ(data, "keep");
    EXPECT_NE(access((top + "/.store.conf.dead01").c_str(), F_OK), 0);
    EXPECT_EQ(access((top + "/.store.conf.live01").c_str(), F_OK), 0);
    close(ready[0]);
    close(ready[1]);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Only its own temporary files: nothing else with the prefix is touched.
    EXPECT_EQ(system(("ls -a " + top + " | grep -c '^\\.store\\.conf\\.' | grep -qx 1").c_str()), 0);
}

}  // namespace
