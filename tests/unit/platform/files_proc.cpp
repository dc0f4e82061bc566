// File helpers and processes: timed lock, INI sections, folder listing, program runs,
// process records.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include "fixtures/harness.h"
#include "platform/src/internal.h"
#include "velm/platform.h"

namespace {

using velmtest::ScratchDir;

// A forked child holds the exclusive lock while the parent tries for it. Two pipes set the order:
// a byte on `up` says the lock is held, and a byte on `down` tells the child to let go. No sleeps
// are needed, so the first attempts can't run before the child has the lock.
TEST(Lock, TimesOutAgainstAnotherHolderThenSucceeds) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string path = ScratchDir() + "/queue.lock";
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Test assertions in the child would not reach the parent's test run, so each step that
        // can fail has its own exit code from 1 to 4, and the parent checks for 0 at the end.
        int fd = -1;
        if (VLIBCFileLockTimeByFile(path.c_str(), 1, 0, &fd) != 1) _exit(1);
        char c = 'L';
        if (write(up[1], &c, 1) != 1) _exit(2);
        if (read(down[0], &c, 1) != 1) _exit(3);
        _exit(VLIBCFileUnlockByFile(fd) == 0 ? 0 : 4);
    }
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    // Mode 1 asks for an exclusive lock and mode 0 for a shared one. Both must run out of time
    // against the exclusive holder, and the descriptor must stay at -1 so that a caller has
    // nothing to close.
    for (int mode : {1, 0}) {
        int fd = -1;
        EXPECT_EQ(VLIBCFileLockTimeByFile(path.c_str(), mode, 1, &fd), 0) << mode;
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_TIMEOUT);
    }
    ASSERT_EQ(write(down[1], "U", 1), 1);
    int fd = -1;
    // The child unlocks at some moment after the byte arrives, so this attempt gets a long limit
    // and succeeds as soon as the lock is free.
    EXPECT_EQ(VLIBCFileLockTimeByFile(path.c_str(), 1, 30, &fd), 1);
    EXPECT_GE(fd, 0);
    // Two shared holders get along; an exclusive one does not join them.
    int fd2 = -1;
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 0);
    ASSERT_EQ(VLIBCFileLockTimeByFile(path.c_str(), 0, 0, &fd), 1);
    EXPECT_EQ(VLIBCFileLockTimeByFile(path.c_str(), 0, 0, &fd2), 1);
    int fd3 = -1;
    // The holders of the shared lock are in this same process, so the refusal shows that locks
    // conflict between descriptors. Process-owned POSIX record locks would let this call through.
    EXPECT_EQ(VLIBCFileLockTimeByFile(path.c_str(), 1, 0, &fd3), 0);
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 0);
    EXPECT_EQ(VLIBCFileUnlockByFile(fd2), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Lock, RefusesSymlinksAndNonRegularFiles) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string target = ScratchDir() + "/victim";
    const std::string link = ScratchDir() + "/link.lock";
    const std::string dangling = ScratchDir() + "/dangling.lock";
    const std::string fifo = ScratchDir() + "/fifo.lock";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink((ScratchDir() + "/nothing").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(velmtest::WriteFile(target, "keep"));
    // Each path is refused with a return of 0 and no descriptor. The FIFO also checks that the
    // call comes back at all, since a plain blocking open of a FIFO waits for a peer.
    for (const auto& p : {link, dangling, fifo, ScratchDir()}) {
        int fd = -1;
        EXPECT_EQ(VLIBCFileLockTimeByFile(p.c_str(), 1, 0, &fd), 0) << p;
        EXPECT_EQ(fd, -1);
    }
    struct stat st;
    // Opening a dangling link with O_CREAT would create the file it points to, so the absence of
    // that file shows the link was not followed.
    EXPECT_NE(lstat((ScratchDir() + "/nothing").c_str(), &st), 0) << "no file made through the link";
    EXPECT_EQ(velmtest::ReadFile(target), "keep");
    EXPECT_NE(VLIBCFileTouch(link.c_str()), 0);
    EXPECT_EQ(VLIBCFileTouch((ScratchDir() + "/stamp").c_str()), 0);
    EXPECT_TRUE(VLIBCFileExist((ScratchDir() + "/stamp").c_str()));
    // A dangling link counts as existing: the check looks at the link itself and not at its
    // target.
    EXPECT_TRUE(VLIBCFileExist(dangling.c_str()));
    EXPECT_FALSE(VLIBCFileCheckDir((ScratchDir() + "/stamp").c_str()));
    EXPECT_TRUE(VLIBCFileCheckDir(ScratchDir().c_str()));
}

TEST(Files, SectionsAndFolderListing) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string dir = ScratchDir() + "/mounts";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Four entries of [Mount] count: Type, Name, Empty and Name[de]. The spaces around Type and
    // its value are trimmed, and "Name=FTP = x" is split at the first equals sign. The line
    // without one is skipped, as are the same keys in [Other] and [Tail].
    ASSERT_TRUE(velmtest::WriteFile(dir + "/b.mount",
                                    "# comment\n[Other]\nName=wrong\n[Mount]\n Type = ftp \nName=FTP = x\n; c\n"
                                    "Empty=\nnovalue\nName[de]=De\n[Tail]\nType=no\n"));
    ASSERT_TRUE(velmtest::WriteFile(dir + "/a.mount", "[Mount]\nType=a\n"));
    ASSERT_TRUE(velmtest::WriteFile(dir + "/c.mount", "[Nope]\nType=c\n"));
    ASSERT_TRUE(velmtest::WriteFile(dir + "/notes.txt", "[Mount]\n"));
    // The folder and the link both end in .mount, so that the listing below has to drop them by
    // file type and not by name.
    ASSERT_EQ(mkdir((dir + "/d.mount").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a.mount", (dir + "/e.mount").c_str()), 0);

    PVLIBC_SZHASH hash = VLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(VLIBCFileGetSection((dir + "/b.mount").c_str(), "Mount", hash), 4);
    EXPECT_STREQ(VLIBCSzHashGet(hash, "Type"), "ftp");
    EXPECT_STREQ(VLIBCSzHashGet(hash, "Name"), "FTP = x");
    EXPECT_STREQ(VLIBCSzHashGet(hash, "Empty"), "");
    EXPECT_STREQ(VLIBCSzHashGet(hash, "Name[de]"), "De");
    EXPECT_EQ(VLIBCSzHashGet(hash, "novalue"), nullptr);
    EXPECT_EQ(hash->nItem, 4);
    VLIBCHashRemoveAll(hash);
    EXPECT_EQ(hash->nItem, 0);
    EXPECT_EQ(VLIBCFileGetSection((dir + "/c.mount").c_str(), "Mount", hash), -1);
    EXPECT_EQ(VLIBCFileGetSection((dir + "/missing.mount").c_str(), "Mount", hash), -1);
    EXPECT_EQ(VLIBCFileGetSection((dir + "/d.mount").c_str(), "Mount", hash), -1);
    VLIBCSzHashFree(hash);

    PVLIBC_SZLIST names = VLIBCSzListAlloc(1);
    ASSERT_NE(names, nullptr);
    // The files were made in the order b, a, c but are expected as a, b, c, so the result must be
    // sorted and not left in directory order.
    EXPECT_EQ(VLIBCFileEnumDir(dir.c_str(), ".mount", names, VLIBC_ENUM_DIR_REGULAR), 3);
    ASSERT_EQ(names->nItem, 3);
    EXPECT_STREQ(VLIBCSzListGet(names, 0), "a.mount");
    EXPECT_STREQ(VLIBCSzListGet(names, 1), "b.mount");
    EXPECT_STREQ(VLIBCSzListGet(names, 2), "c.mount");
    EXPECT_EQ(VLIBCSzListGet(names, 3), nullptr);
    VLIBCSzListRemoveAll(names);
    // With no suffix and no flag the count is 6: three .mount files, notes.txt, the folder and the
    // link. The entries "." and ".." are not counted.
    EXPECT_EQ(VLIBCFileEnumDir(dir.c_str(), nullptr, names, 0), 6);
    EXPECT_EQ(VLIBCFileEnumDir((dir + "/none").c_str(), ".mount", names, 0), -1);
    VLIBCSzListFree(names);
}

TEST(Exec, ExitCodesAndNoShell) {
    VELMTEST_ASSERT_ISOLATED();
    // `want` is the program's own exit code, or -1 when it was killed by a signal or could not be
    // started. A null argument ends the list early.
    struct Case {
        const char* prog;
        const char* a1;
        const char* a2;
        int want;
    } cases[] = {
        {"/bin/true", nullptr, nullptr, 0},
        {"/bin/false", nullptr, nullptr, 1},
        {"/bin/sh", "-c", "exit 7", 7},
        {"/bin/sh", "-c", "kill -9 $$", -1},
        {"/nonexistent/prog", nullptr, nullptr, -1},
        {"true", nullptr, nullptr, -1},  // no PATH search
        {nullptr, nullptr, nullptr, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLIBCExec(c.prog, c.a1, c.a2), c.want) << (c.prog ? c.prog : "(null)") << " " << (c.a2 ? c.a2 : "");
        if (c.prog == nullptr) continue;
        const char* argv[] = {c.prog, c.a1, c.a2, nullptr};
        EXPECT_EQ(VLIBCExecv(c.prog, argv, 1), c.want) << c.prog;
    }
    // Arguments reach the program as they are: nothing is interpreted by a shell.
    const std::string odd = ScratchDir() + "/a;touch b $(id) `id` >c";
    EXPECT_EQ(VLIBCExec("/usr/bin/touch", odd.c_str()), 0);
    EXPECT_TRUE(VLIBCFileExist(odd.c_str()));
    EXPECT_FALSE(VLIBCFileExist((ScratchDir() + "/b").c_str()));
    // The path to run and argv[0] are separate: the first parameter picks the file, while the
    // program sees "rm" as its name.
    const char* argv[] = {"rm", "-f", "--", odd.c_str(), nullptr};
    EXPECT_EQ(VLIBCExecv("/bin/rm", argv, 1), 0);
    EXPECT_FALSE(VLIBCFileExist(odd.c_str()));
    // The four-argument form passes all four.
    const std::string out = ScratchDir() + "/four";
    // With `sh -c`, the first argument after the script becomes $0 and the next $1. The output "x
    // y|$HOME;z" thus proves that the space, the dollar sign and the semicolon arrived unchanged.
    const std::string script = "printf '%s|%s' \"$0\" \"$1\" > " + velmtest::ShellQuote(out);
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", script.c_str(), "x y", "$HOME;z"), 0);
    EXPECT_EQ(velmtest::ReadFile(out), "x y|$HOME;z");
}

TEST(Proc, RecordsAliveAndPidFiles) {
    VELMTEST_ASSERT_ISOLATED();
    PVLIBC_PROC self = VLIBCProcGetByPid(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->uid, 0u);
    EXPECT_EQ(self->ppid, getppid());
    // Linux keeps at most 15 characters of a process name, so the expected text is
    // "unit_platform_f".
    EXPECT_STREQ(self->szName, std::string("unit_platform_files_proc").substr(0, 15).c_str());
    VLIBCProcFree(self);

    // A process of a user whose effective ID differs from its real one.
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(up[0]);
        // The group has to change first: once the effective user is no longer root, setresgid to
        // 100 would be refused.
        if (setresgid(100, 100, 100) != 0 || setresuid(velmtest::kUser1.uid, velmtest::kUser2.uid, 0) != 0) _exit(1);
        if (write(up[1], "R", 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that exits early makes the read below return 0
    // instead of blocking for good.
    close(up[1]);
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    EXPECT_EQ(VLIBCProcAlive(pid), 1);
    PVLIBC_PROC rec = VLIBCProcGetByPid(pid);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->uid, velmtest::kUser1.uid);
    EXPECT_EQ(rec->euid, velmtest::kUser2.uid);
    EXPECT_EQ(rec->gid, 100u);
    VLIBCProcFree(rec);
    const std::string pidFile = ScratchDir() + "/d.pid";
    ASSERT_TRUE(velmtest::WriteFile(pidFile, std::to_string(pid) + "\n"));
    EXPECT_EQ(VLIBCReadPidFile(pidFile.c_str()), pid);
    kill(pid, SIGKILL);
    // The child must be reaped before the next checks, because a killed but unreaped process still
    // keeps its ID and its process record.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(VLIBCProcAlive(pid), 0);
    EXPECT_EQ(VLIBCProcGetByPid(pid), nullptr);
    // The file still holds a well-formed ID, but its process is gone, so reading it gives -1.
    EXPECT_EQ(VLIBCReadPidFile(pidFile.c_str()), -1);
    for (const char* text : {"", "abc", "-5", "0"}) {
        ASSERT_TRUE(velmtest::WriteFile(pidFile, text));
        EXPECT_EQ(VLIBCReadPidFile(pidFile.c_str()), -1) << text;
    }
    EXPECT_EQ(VLIBCReadPidFile((ScratchDir() + "/none.pid").c_str()), -1);
    // For kill(), 0 means the caller's process group and -1 means all processes it may signal, so
    // neither may be taken as the ID of a live process.
    EXPECT_EQ(VLIBCProcAlive(0), 0);
    EXPECT_EQ(VLIBCProcAlive(-1), 0);
    EXPECT_EQ(VLIBCProcAlive(1), 1);
}

}  // namespace
