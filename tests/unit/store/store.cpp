// The per-user stores of connection records: reading odd files, duplicates, the per-protocol
// limit, re-keying, and who owns the files after a write.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures/harness.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/paths.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;
using velmtest::kUser1;

namespace {

const VFS_CONFIG_MODE kModes[] = {VFS_CONFIG_MODE_PROFILE, VFS_CONFIG_MODE_CONNECT};

std::string DirOf(unsigned uid, VFS_CONFIG_MODE mode) {
    char buf[256];
    snprintf(buf, sizeof(buf), mode == VFS_CONFIG_MODE_PROFILE ? Paths::kUserEtcDirFmt : Paths::kConnectDirFmt, uid);
    return buf;
}
std::string FileOf(unsigned uid, VFS_CONFIG_MODE mode) {
    char buf[256];
    snprintf(buf, sizeof(buf), mode == VFS_CONFIG_MODE_PROFILE ? Paths::kServersConfFmt : Paths::kConnectConfFmt, uid);
    return buf;
}

void Clean(unsigned uid) {
    for (VFS_CONFIG_MODE m : kModes)
        velmtest::Sh("rm -rf " + velmtest::ShellQuote(DirOf(uid, m)));
}

// Puts raw text in place as the store (nullptr: no file). The folder is made as the store makes it.
void PutStore(unsigned uid, VFS_CONFIG_MODE mode, const char* text) {
    Clean(uid);
    ASSERT_TRUE(CfgCheckPath(uid, mode));
    if (text != nullptr) {
        ASSERT_TRUE(velmtest::WriteFile(FileOf(uid, mode), text, 0600));
    }
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

Json::Value Rec(const char* protocol, const char* alias = "a") {
    Json::Value r(Json::objectValue);
    r["protocol"] = protocol;
    r["alias"] = alias;
    return r;
}

Json::Value Doc(unsigned uid, VFS_CONFIG_MODE mode) {
    Json::Value doc;
    EXPECT_TRUE(VJson::fromFile(doc, FileOf(uid, mode)));
    return doc;
}

}  // namespace

// A missing file and an empty one read as a store without records.
TEST(Store, MissingAndEmptyReadAsEmpty) {
    VELMTEST_ASSERT_ISOLATED();
    const unsigned uid = 3101;
    for (VFS_CONFIG_MODE mode : kModes) {
        for (const char* text : {(const char*)nullptr, ""}) {
            SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + (text ? " empty" : " missing"));
            PutStore(uid, mode, text);
            Json::Value rec = "untouched";
            ResetError();
            EXPECT_FALSE(CfgGetByID(uid, mode, "ftp://h", rec));
            EXPECT_EQ(GetError(), VFS_ERR_SERVER_NOT_FOUND);
            EXPECT_EQ(rec, Json::Value("untouched"));
            Json::Value out = "x";
            EXPECT_TRUE(CfgGetByKey(uid, mode, "protocol", "ftp", out));
            EXPECT_TRUE(out.isObject() && out.empty());
            EXPECT_FALSE(CfgIsFull(uid, mode, "ftp"));
            Json::Value conf;
            EXPECT_TRUE(CfgAccess(uid, mode, VFS_CONFIG_ACTION_READ, conf));
            EXPECT_TRUE(conf["servers"].isObject() && conf["servers"].empty());
            EXPECT_TRUE(CfgDeleteByID(uid, mode, "ftp://h"));
            Json::Value doc = Doc(uid, mode);
            EXPECT_TRUE(doc.isObject() && doc["servers"].isObject() && doc["servers"].empty());
        }
    }
}

// Damaged or wrong-shaped files, a link in place of the store and an unknown mode: every call
// fails, the damaged file is byte-identical afterwards and nothing else appears.
TEST(Store, UnreadableStoresAreNeverWritten) {
    VELMTEST_ASSERT_ISOLATED();
    const unsigned uid = 3102;
    struct Case {
        const char* name;
        const char* text;  // the file's bytes; nullptr: a symlink to a file elsewhere
    } cases[] = {
        {"not JSON", "{\"servers\": {\"ftp://h\": "},
        {"root is an array", "[{\"servers\": {}}]"},
        {"root is a string", "\"servers\""},
        {"servers is an array", "{\"servers\": [], \"keep\": 1}"},
        {"servers is a string", "{\"servers\": \"ftp://h\"}"},
        {"servers is null", "{\"servers\": null}"},
        {"symlink", nullptr},
    };
    const std::string outside = velmtest::ScratchDir() + "/outside.json";
    const std::string outsideText = "{\"servers\": {\"ftp://h\": {\"protocol\": \"ftp\"}}}";
    for (VFS_CONFIG_MODE mode : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + " " + c.name);
            PutStore(uid, mode, c.text);
            const std::string path = FileOf(uid, mode);
            if (c.text == nullptr) {
                ASSERT_TRUE(velmtest::WriteFile(outside, outsideText, 0600));
                ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
            }
            std::string newID = "ftp://other";
            std::string sameID = "ftp://h";
            Json::Value rec, out, conf;
            struct Call {
                const char* what;
                bool result;
            } calls[] = {
                {"GetByID", CfgGetByID(uid, mode, "ftp://h", rec)},
                {"GetByKey", CfgGetByKey(uid, mode, "protocol", "ftp", out)},
                {"Append", CfgAppend(uid, mode, "ftp://new", Rec("ftp"))},
                {"DeleteByID", CfgDeleteByID(uid, mode, "ftp://h")},
                {"SetByID same", CfgSetByID(uid, mode, "ftp://h", sameID, Rec("ftp"))},
                {"SetByID new", CfgSetByID(uid, mode, "ftp://h", newID, Rec("ftp"))},
                {"Access read", CfgAccess(uid, mode, VFS_CONFIG_ACTION_READ, conf)},
            };
            for (const Call& call : calls)
                EXPECT_FALSE(call.result) << call.what;
            ResetError();
            EXPECT_FALSE(CfgGetByID(uid, mode, "ftp://h", rec));
            EXPECT_EQ(GetError(), VFS_ERR_CONFIG_ACCESS);
            EXPECT_TRUE(CfgIsFull(uid, mode, "ftp"));
            EXPECT_TRUE(out.isObject() && out.empty());
            EXPECT_EQ(newID, "ftp://other");
            if (c.text != nullptr) {
                EXPECT_EQ(velmtest::ReadFile(path), c.text);
            } else {
                struct stat st;
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(velmtest::ReadFile(outside), outsideText);
            }
            std::string listing;
            velmtest::Sh("ls -A " + velmtest::ShellQuote(DirOf(uid, mode)), &listing);
            EXPECT_EQ(listing, mode == VFS_CONFIG_MODE_PROFILE ? "servers.conf\n" : "connect.conf\n");
        }
    }
    // A mode without a folder: the folder step fails (3), the record calls report 15.
    std::string path;
    ResetError();
    EXPECT_FALSE(CfgGetPath(uid, (VFS_CONFIG_MODE)2, path));
    EXPECT_EQ(GetError(), VFS_ERR_FAILED);
    Json::Value rec;
    EXPECT_FALSE(CfgAppend(uid, (VFS_CONFIG_MODE)2, "ftp://h", Rec("ftp")));
    EXPECT_EQ(GetError(), VFS_ERR_CONFIG_ACCESS);
    EXPECT_TRUE(CfgIsFull(uid, (VFS_CONFIG_MODE)2, "ftp"));
    // Any other action does nothing and succeeds.
    EXPECT_TRUE(CfgAccess(uid, VFS_CONFIG_MODE_PROFILE, (VFS_CONFIG_ACTION)7, rec));
}

// Adding, replacing and re-keying records; duplicates are refused with the mode's code.
TEST(Store, RecordsDuplicatesAndRekeying) {
    VELMTEST_ASSERT_ISOLATED();
    const unsigned uid = 3103;
    for (VFS_CONFIG_MODE mode : kModes) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const VFS_ERR taken = mode == VFS_CONFIG_MODE_CONNECT ? VFS_ERR_ALREADY_CONNECTED : VFS_ERR_PROFILE_EXISTS;
        PutStore(uid, mode, "{\"version\": 3, \"servers\": {}}");
        ASSERT_TRUE(CfgAppend(uid, mode, "ftp://a", Rec("ftp", "A")));
        ASSERT_TRUE(CfgAppend(uid, mode, "sftp://b", Rec("sftp", "B")));

        // A duplicate: refused, file untouched.
        std::string before = velmtest::ReadFile(FileOf(uid, mode));
        ResetError();
        EXPECT_FALSE(CfgAppend(uid, mode, "ftp://a", Rec("ftp", "other")));
        EXPECT_EQ(GetError(), taken);
        EXPECT_EQ(velmtest::ReadFile(FileOf(uid, mode)), before);

        // Re-keying onto a taken key keeps both records exactly as they were.
        std::string onto = "sftp://b";
        ResetError();
        EXPECT_FALSE(CfgSetByID(uid, mode, "ftp://a", onto, Rec("ftp", "moved")));
        EXPECT_EQ(GetError(), taken);
        EXPECT_EQ(onto, "sftp://b");
        EXPECT_EQ(velmtest::ReadFile(FileOf(uid, mode)), before);

        // Same ID: replaces, or adds when absent.
        std::string same = "ftp://a";
        EXPECT_TRUE(CfgSetByID(uid, mode, "ftp://a", same, Rec("ftp", "A2")));
        std::string fresh = "dav://c";
        EXPECT_TRUE(CfgSetByID(uid, mode, "dav://c", fresh, Rec("dav", "C")));

        // A new, free ID: the record moves.
        std::string to = "ftp://z";
        EXPECT_TRUE(CfgSetByID(uid, mode, "ftp://a", to, Rec("ftp", "Z")));
        EXPECT_EQ(to, "ftp://z");
        Json::Value rec;
        EXPECT_FALSE(CfgGetByID(uid, mode, "ftp://a", rec));
        ASSERT_TRUE(CfgGetByID(uid, mode, "ftp://z", rec));
        EXPECT_EQ(rec["alias"].asString(), "Z");

        // Search by key: exact string members only.
        Json::Value doc = Doc(uid, mode);
        doc["servers"]["x://weird"] = Json::Value(7);
        doc["servers"]["x://obj"]["protocol"]["nested"] = "ftp";
        doc["servers"]["x://upper"] = Rec("FTP");
        ASSERT_TRUE(CfgAccess(uid, mode, VFS_CONFIG_ACTION_WRITE, doc));
        Json::Value out;
        ASSERT_TRUE(CfgGetByKey(uid, mode, "protocol", "ftp", out));
        EXPECT_EQ(out.getMemberNames(), std::vector<std::string>{"ftp://z"});

        // Delete: present and absent both succeed.
        EXPECT_TRUE(CfgDeleteByID(uid, mode, "dav://c"));
        EXPECT_TRUE(CfgDeleteByID(uid, mode, "dav://c"));
        EXPECT_FALSE(CfgGetByID(uid, mode, "dav://c", rec));

        // The other top-level member survived every write.
        doc = Doc(uid, mode);
        EXPECT_EQ(doc["version"], Json::Value(3));
        EXPECT_EQ(doc["servers"].getMemberNames(),
                  (std::vector<std::string>{"ftp://z", "sftp://b", "x://obj", "x://upper", "x://weird"}));
    }
}

// At most 100 records of one protocol; the count is by exact protocol text.
TEST(Store, HundredRecordsPerProtocol) {
    VELMTEST_ASSERT_ISOLATED();
    const unsigned uid = 3104;
    for (VFS_CONFIG_MODE mode : kModes) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Clean(uid);
        Json::Value doc(Json::objectValue);
        for (int i = 0; i < 99; ++i)
            doc["servers"]["ftp://h" + std::to_string(i)] = Rec("ftp");
        for (int i = 0; i < 150; ++i)
            doc["servers"]["sftp://h" + std::to_string(i)] = Rec("sftp");
        for (int i = 0; i < 5; ++i)
            doc["servers"]["FTP://u" + std::to_string(i)] = Rec("FTP");
        ASSERT_TRUE(CfgAccess(uid, mode, VFS_CONFIG_ACTION_WRITE, doc));
        EXPECT_FALSE(CfgIsFull(uid, mode, "ftp"));
        ASSERT_TRUE(CfgAppend(uid, mode, "ftp://h99", Rec("ftp")));
        EXPECT_TRUE(CfgIsFull(uid, mode, "ftp"));
        EXPECT_TRUE(CfgIsFull(uid, mode, "sftp"));
        EXPECT_FALSE(CfgIsFull(uid, mode, "dav"));
        EXPECT_FALSE(CfgIsFull(uid, mode, "FTP"));
    }
}

// Written by root, the store and its folder belong to the user, who can rewrite them; a write
// the user cannot make leaves the store as it was; a folder made by another user is refused.
TEST(Store, OwnershipAndFailedWrites) {
    VELMTEST_ASSERT_ISOLATED();
    const unsigned uid = kUser1.uid;
    for (VFS_CONFIG_MODE mode : kModes) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Clean(uid);
        ASSERT_TRUE(CfgAppend(uid, mode, "ftp://a", Rec("ftp")));
        struct stat st;
        ASSERT_EQ(stat(FileOf(uid, mode).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, 100u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(lstat(DirOf(uid, mode).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 022, 0u);
        std::string root = mode == VFS_CONFIG_MODE_PROFILE ? Paths::kEtcDir : Paths::kConnectRootDir;
        ASSERT_EQ(lstat(root.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 022, 0u);

        // The user (as a token refresh would) rewrites the store, which stays theirs.
        EXPECT_EQ(velmtest::RunAsUser(kUser1,
                                      [&] {
                                          std::string to = "ftp://b";
                                          EXPECT_TRUE(CfgSetByID(uid, mode, "ftp://a", to, Rec("ftp", "B")));
                                          return 0;
                                      }),
                  0);
        Json::Value rec;
        EXPECT_TRUE(CfgGetByID(uid, mode, "ftp://b", rec));
        ASSERT_EQ(stat(FileOf(uid, mode).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);

        // A folder the user cannot write: the re-key fails (15) and the store is unchanged.
        std::string before = velmtest::ReadFile(FileOf(uid, mode));
        ASSERT_EQ(chmod(DirOf(uid, mode).c_str(), 0500), 0);
        EXPECT_EQ(velmtest::RunAsUser(kUser1,
                                      [&] {
                                          std::string to = "ftp://c";
                                          ResetError();
                                          EXPECT_FALSE(CfgSetByID(uid, mode, "ftp://b", to, Rec("ftp", "C")));
                                          EXPECT_EQ(GetError(), VFS_ERR_CONFIG_ACCESS);
                                          std::string same = "ftp://b";
                                          EXPECT_FALSE(CfgSetByID(uid, mode, "ftp://b", same, Rec("ftp", "C")));
                                          EXPECT_EQ(GetError(), VFS_ERR_CONFIG_WRITE);
                                          return 0;
                                      }),
                  0);
        ASSERT_EQ(chmod(DirOf(uid, mode).c_str(), 0700), 0);
        EXPECT_EQ(velmtest::ReadFile(FileOf(uid, mode)), before);
        std::string listing;
        velmtest::Sh("ls -A " + velmtest::ShellQuote(DirOf(uid, mode)), &listing);
        EXPECT_EQ(listing.find(".conf."), std::string::npos) << listing;

        // A per-user folder that another user made is not used.
        Clean(uid);
        ASSERT_EQ(mkdir(DirOf(uid, mode).c_str(), 0777), 0);
        ASSERT_EQ(chown(DirOf(uid, mode).c_str(), velmtest::kUser2.uid, 100), 0);
        std::string path;
        ResetError();
        EXPECT_FALSE(CfgGetPath(uid, mode, path));
        EXPECT_EQ(GetError(), VFS_ERR_FAILED);
        EXPECT_FALSE(CfgAppend(uid, mode, "ftp://a", Rec("ftp")));
        EXPECT_FALSE(Exists(FileOf(uid, mode)));
        // One that root made is handed to the user.
        Clean(uid);
        ASSERT_EQ(mkdir(DirOf(uid, mode).c_str(), 0777), 0);
        ASSERT_EQ(chmod(DirOf(uid, mode).c_str(), 0777), 0);
        EXPECT_TRUE(CfgAppend(uid, mode, "ftp://a", Rec("ftp")));
        ASSERT_EQ(lstat(DirOf(uid, mode).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// A writer killed between its temporary file and the rename leaves that file (it holds the
// enciphered passwords). The next write of the same store removes it; a temporary file that a
// live writer still holds, other names, and a link stay.
TEST(Store, TemporariesOfKilledWritersGoWithTheNextWrite) {
    VELMTEST_ASSERT_ISOLATED();
    for (VFS_CONFIG_MODE mode : kModes) {
        SCOPED_TRACE(static_cast<int>(mode));
        Clean(kUser1.uid);
        Json::Value rec(Json::objectValue);
        rec["protocol"] = "ftp";
        rec["password"] = "enciphered";
        ASSERT_TRUE(CfgAppend(kUser1.uid, mode, "ftp://a@h", rec));
        const std::string dir = DirOf(kUser1.uid, mode);
        const std::string file = FileOf(kUser1.uid, mode);
        const std::string base = file.substr(file.rfind('/') + 1);
        // Temporary names are ".<store>.<writer's pid>.<thread>.tmp".
        const std::string tempOf = dir + "/." + base + ".";
        const std::string other = dir + "/." + base + ".keep-me";
        const std::string link = dir + "/." + base + ".LnK123";
        const std::string victim = velmtest::ScratchDir() + "/temp-victim";
        ASSERT_TRUE(velmtest::WriteFile(victim, "victim"));
        // A writer that died: its file is left, nobody holds it.
        ASSERT_EQ(velmtest::RunInChild([&] {
                      Json::Value big(Json::objectValue);
                      big["servers"]["ftp://b@h"] = rec;
                      // Written the way the store writes, then killed before the rename.
                      const std::string dead = tempOf + std::to_string(getpid()) + ".1.tmp";
                      FILE* f = fopen(dead.c_str(), "w");
                      if (f == nullptr) return 1;
                      fputs(VJson::toString(big).c_str(), f);
                      fclose(f);
                      raise(SIGKILL);
                      return 0;
                  }),
                  128 + SIGKILL);
        ASSERT_EQ(velmtest::Sh("printf x > " + other + " && ln -s " + victim + " " + link), 0);
        // A writer still at work holds its file locked.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t writer = fork();
        if (writer == 0) {
            const std::string held = tempOf + std::to_string(getpid()) + ".1.tmp";
            int fd = open(held.c_str(), O_CREAT | O_RDWR, 0600);
            char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!write(p[1], &c, 1);
            pause();
            _exit(0);
        }
        char c = 'n';
        ASSERT_EQ(read(p[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');
        close(p[0]);
        close(p[1]);

        ASSERT_TRUE(CfgAppend(kUser1.uid, mode, "ftp://c@h", rec));
        struct stat st;
        const std::string held = tempOf + std::to_string(writer) + ".1.tmp";
        EXPECT_EQ(lstat(held.c_str(), &st), 0) << "a live writer's file went";
        EXPECT_EQ(velmtest::Sh("ls -a " + dir + " | grep -E '^\\." + base +
                               "\\.[0-9]+\\.[0-9]+\\.tmp$' | grep -c . | grep -qx 1"),
                  0)
            << "the dead writer's file stayed";
        EXPECT_EQ(lstat(other.c_str(), &st), 0);
        EXPECT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_EQ(velmtest::ReadFile(victim), "victim");
        Json::Value got;
        EXPECT_TRUE(CfgGetByID(kUser1.uid, mode, "ftp://c@h", got));
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    Clean(kUser1.uid);
}
