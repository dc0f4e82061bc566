// Text helpers, service control, user agent, proxy settings, task manager and the shipped
// protocol catalogue.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "fixtures/harness.h"
#include "velm/platform.h"
#include "velmvfs/build_config.h"

namespace {

int Sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(Text, CaseLessUtf8Compare) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"ftp", "FTP", 0},
        {"Dav", "ftp", -1},
        {"ftp", "Dav", 1},
        {"Straße", "STRASSE", 0},
        {"ÉCOLE", "école", 0},
        {"Ärger", "ärger", 0},
        {"ΣΊΣΥΦΟΣ", "σίσυφοσ", 0},
        {"a", "ab", -1},
        {"", "", 0},
        {"", "a", -1},
        {"My Drive", "my drive", 0},
        {"\xff\xfe", "\xff\xfe", 0},
        {"\xff"
         "A",
         "\xff"
         "a",
         0},
        {"\xff", "a", 1},
        {"abc", "abd", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(VLIBCUnicodeUTF8StrCaseCmp(c.a, c.b)), c.want) << c.a << " / " << c.b;
        EXPECT_EQ(Sign(VLIBCUnicodeUTF8StrCaseCmp(c.b, c.a)), -c.want) << c.b << " / " << c.a;
    }
    // Sorting with it is consistent (a strict weak order): equal names stay together.
    std::vector<std::string> names = {"ftp", "Box", "FTP", "dav", "\xff", "box", "Ärger", "zeta"};
    std::stable_sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
        return VLIBCUnicodeUTF8StrCaseCmp(x.c_str(), y.c_str()) < 0;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"Box", "box", "dav", "ftp", "FTP", "zeta", "Ärger", "\xff"}));
}

TEST(Text, ListsHashesTokensHiddenNames) {
    PVLIBC_SZLIST list = VLIBCSzListAlloc(2);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(VLIBCSzListPush(list, ("item" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(list->nItem, 100);
    EXPECT_STREQ(VLIBCSzListGet(list, 99), "item99");
    EXPECT_EQ(VLIBCSzListGet(list, -1), nullptr);
    EXPECT_EQ(VLIBCSzListCaseFind(list, "ITEM42"), 42);
    EXPECT_EQ(VLIBCSzListFind(list, "ITEM42"), -1);
    VLIBCSzListFree(list);

    PVLIBC_SZHASH hash = VLIBCSzHashAlloc(4);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(VLIBCSzHashSet(hash, "k", "1"), 0);
    EXPECT_EQ(VLIBCSzHashSet(hash, "k", "2"), 0);
    EXPECT_EQ(VLIBCSzHashSet(hash, "K", "3"), 0);
    EXPECT_EQ(hash->nItem, 2);
    EXPECT_STREQ(VLIBCSzHashGet(hash, "k"), "2");
    EXPECT_EQ(VLIBCSzHashGet(hash, "x"), nullptr);
    VLIBCSzHashFree(hash);

    char line[] = "task-1\t4242\n\tx\n";
    char* save = nullptr;
    std::vector<std::string> pieces;
    for (char* p = VLIBCStrTok(line, "\t\n", &save); p != nullptr; p = VLIBCStrTok(nullptr, "\t\n", &save))
        pieces.push_back(p);
    EXPECT_EQ(pieces, (std::vector<std::string>{"task-1", "4242", "x"}));

    for (const char* hidden : {"@eaDir", "@tmp", "@sharebin", "#recycle", "#snapshot", ".DS_Store", ".AppleDouble",
                               "Thumbs.db", "THUMBS.DB", "desktop.ini"})
        EXPECT_TRUE(VELMEAIsHiddenFile(hidden)) << hidden;
    for (const char* shown : {"eaDir", "a@b", "recycle", ".ds_store", ".bashrc", "My Drive", "", "Thumbs.db.txt"})
        EXPECT_FALSE(VELMEAIsHiddenFile(shown)) << shown;
    EXPECT_FALSE(VELMEAIsHiddenFile(nullptr));
}

TEST(System, ServiceStartUserAgentEdition) {
    VELMTEST_ASSERT_ISOLATED();
    EXPECT_TRUE(VELMCVOSIsPrivilegedMode());
    EXPECT_EQ(VLIBServicectlStart("pkg-Arkivo-velmvfsd", 0), 0);
    EXPECT_EQ(VLIBServicectlStart("pkg-Arkivo-velmvfsd", 0), 0);
    EXPECT_EQ(VLIBServicectlStart("bad\nname", 0), -1);
    EXPECT_EQ(VLIBServicectlStart("", 0), -1);
    PVLIBC_SZLIST started = VLIBCSzListAlloc(4);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(VLIBServicectlStartedList(started), 2);
    EXPECT_STREQ(VLIBCSzListGet(started, 0), "pkg-Arkivo-velmvfsd");
    EXPECT_STREQ(VLIBCSzListGet(started, 1), "pkg-Arkivo-velmvfsd");
    VLIBCSzListFree(started);
    struct stat st;
    ASSERT_EQ(lstat(VELM_PLATFORM_SERVICE_LOG, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);

    char agent[512] = {0};
    EXPECT_GT(VLIBUnitinfoUserAgentGet("arkivo", agent, sizeof(agent)), 0);
    EXPECT_EQ(std::string(agent), std::string("arkivo/") + VELMVFS_VERSION);
    char tiny[4];
    EXPECT_LT(VLIBUnitinfoUserAgentGet("arkivo", tiny, sizeof(tiny)), 0);
    EXPECT_LT(VLIBUnitinfoUserAgentGet(nullptr, agent, sizeof(agent)), 0);
}

TEST(System, ProxySettings) {
    VELMTEST_ASSERT_ISOLATED();
    char addr[2048], cred[2048];
    // No settings: no proxy, empty credentials.
    unlink(VELM_PLATFORM_PROXY_FILE);
    EXPECT_EQ(VELMProxyGetAddrByUrl("http://example.com/", addr, sizeof(addr)), 0);
    EXPECT_STREQ(addr, "");
    EXPECT_EQ(VELMProxyGetAuth(cred, sizeof(cred)), 1);
    EXPECT_STREQ(cred, "");

    std::string dir = VELM_PLATFORM_PROXY_FILE;
    dir = dir.substr(0, dir.rfind('/'));
    ASSERT_EQ(velmtest::Sh("mkdir -p " + velmtest::ShellQuote(dir)), 0);
    const std::string json =
        "{\"enabled\":true,\"address\":\"10.0.0.1:3128\",\"username\":\"pu\",\"password\":\"pp:x\","
        "\"bypass\":[\".lan\",\"nas.example\"]}";
    ASSERT_TRUE(velmtest::WriteFile(VELM_PLATFORM_PROXY_FILE, json, 0600));
    struct Case {
        const char* url;
        int want;
    } cases[] = {{"dav://host.example.com:8080/x", 1},
                 {"https://nas.example/", 0},
                 {"ftp://a.lan", 0},
                 {"http://user@b.lan:80/", 0},
                 {"http://xnas.example/", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(VELMProxyGetAddrByUrl(c.url, addr, sizeof(addr)), c.want) << c.url;
        EXPECT_STREQ(addr, c.want ? "10.0.0.1:3128" : "") << c.url;
    }
    EXPECT_EQ(VELMProxyGetAuth(cred, sizeof(cred)), 1);
    EXPECT_STREQ(cred, "pu:pp:x");
    EXPECT_EQ(VELMProxyGetAuth(cred, 4), -1);

    // Settings that others could have written are ignored.
    ASSERT_EQ(chmod(VELM_PLATFORM_PROXY_FILE, 0620), 0);
    EXPECT_EQ(VELMProxyGetAddrByUrl("http://example.com/", addr, sizeof(addr)), 0);
    ASSERT_EQ(chmod(VELM_PLATFORM_PROXY_FILE, 0600), 0);
    ASSERT_EQ(chown(VELM_PLATFORM_PROXY_FILE, velmtest::kUser1.uid, 100), 0);
    EXPECT_EQ(VELMProxyGetAddrByUrl("http://example.com/", addr, sizeof(addr)), 0);
    unlink(VELM_PLATFORM_PROXY_FILE);
}

// A process that runs as the user until it is signalled.
pid_t StartAs(uid_t uid) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (uid != 0 && (setresgid(100, 100, 100) != 0 || setresuid(uid, uid, uid) != 0)) _exit(1);
        if (write(fds[1], "R", 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    close(fds[1]);
    char c;
    if (pid < 0 || read(fds[0], &c, 1) != 1) pid = -1;
    close(fds[0]);
    return pid;
}

TEST(Tasks, OnlyTheUsersOwnProcessesAreHandedOut) {
    VELMTEST_ASSERT_ISOLATED();
    const auto& u = velmtest::kUser1;
    pid_t own = StartAs(u.uid), other = StartAs(velmtest::kUser2.uid), root = StartAs(0);
    ASSERT_GT(own, 0);
    ASSERT_GT(other, 0);
    ASSERT_GT(root, 0);
    auto record = [](pid_t pid) {
        Json::Value r;
        r["data"]["is_vfs"] = true;
        r["data"]["vfs_uri"]["ftp://127.0.0.1/"] = 1;
        r["data"]["pid"] = static_cast<int>(pid);
        r["data"]["proc_name"] = "unit_platform_misc";
        return r;
    };
    VOS::TaskMgr mgr(u.name);
    EXPECT_EQ(mgr.getAllTaskId().size(), 0u);
    ASSERT_TRUE(mgr.addTask("own", record(own)));
    ASSERT_TRUE(mgr.addTask("other", record(other)));
    ASSERT_TRUE(mgr.addTask("root", record(root)));
    ASSERT_TRUE(mgr.addTask("gone", record(999999)));
    EXPECT_FALSE(mgr.addTask("../escape", record(own)));
    EXPECT_FALSE(mgr.addTask("", record(own)));
    Json::Value ids = mgr.getAllTaskId();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0].asString(), "gone");
    EXPECT_EQ(ids[3].asString(), "root");

    VOS::Task* t = mgr.getTask("own");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getProperty("data")["pid"].asInt(), own);
    EXPECT_EQ(t->getProperty("user").asString(), u.name);
    EXPECT_TRUE(t->getProperty("missing").isNull());
    delete t;
    t = mgr.getTask("gone");
    EXPECT_NE(t, nullptr);  // a dead pid can steer no signal
    delete t;
    EXPECT_EQ(mgr.getTask("other"), nullptr);
    EXPECT_EQ(mgr.getTask("root"), nullptr);
    EXPECT_EQ(mgr.getTask("nothing"), nullptr);
    EXPECT_EQ(mgr.getTask("../own"), nullptr);
    // Another user's manager sees none of these.
    EXPECT_EQ(VOS::TaskMgr(velmtest::kUser2.name).getAllTaskId().size(), 0u);
    EXPECT_EQ(VOS::TaskMgr("..").getAllTaskId().size(), 0u);

    // A record that is not root's is ignored.
    std::string path = std::string(VELM_PLATFORM_TASK_DIR) + "/" + u.name + "/own.json";
    ASSERT_EQ(chown(path.c_str(), u.uid, 100), 0);
    EXPECT_EQ(mgr.getTask("own"), nullptr);
    // Nor can a user add records.
    EXPECT_EQ(velmtest::RunAsUser(u, [&]() { return mgr.addTask("mine", record(getpid())) ? 1 : 0; }), 0);
    EXPECT_TRUE(mgr.removeTask("own"));
    EXPECT_FALSE(mgr.removeTask("own"));

    for (pid_t p : {own, other, root}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

TEST(Catalogue, ShippedMountFilesHaveTheKeys) {
    const std::string dir = std::string(VELMTEST_SOURCE_DIR) + "/platform/data/mounts";
    PVLIBC_SZLIST names = VLIBCSzListAlloc(64);
    ASSERT_NE(names, nullptr);
    ASSERT_GT(VLIBCFileEnumDir(dir.c_str(), ".mount", names, VLIBC_ENUM_DIR_REGULAR), 0);
    std::set<std::string> protocols;
    PVLIBC_SZHASH hash = VLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    for (int i = 0; i < names->nItem; ++i) {
        const std::string file = names->ppszItem[i];
        const std::string path = dir + "/" + file;
        VLIBCHashRemoveAll(hash);
        ASSERT_GT(VLIBCFileGetSection(path.c_str(), "Mount", hash), 0) << file;
        const std::string stem = file.substr(0, file.size() - 6);
        for (const char* key : {"Type", "Exec", "Protocol", "Name", "Actions", "EnableCurl"})
            EXPECT_NE(VLIBCSzHashGet(hash, key), nullptr) << file << " " << key;
        if (VLIBCSzHashGet(hash, "Protocol") == nullptr) continue;
        EXPECT_EQ(std::string(VLIBCSzHashGet(hash, "Protocol")), stem) << file;
        EXPECT_STRNE(VLIBCSzHashGet(hash, "Name"), "") << file;
        const std::string curl = VLIBCSzHashGet(hash, "EnableCurl");
        EXPECT_TRUE(curl == "true" || curl == "false") << file;
        if (const char* port = VLIBCSzHashGet(hash, "DefaultPort")) {
            char* end = nullptr;
            long v = strtol(port, &end, 10);
            EXPECT_TRUE(*end == '\0' && v > 0 && v < 65536) << file;
        }
        EXPECT_EQ(std::string(VLIBCSzHashGet(hash, "Exec")).rfind('/', 0), 0u) << file;
        protocols.insert(stem);
        // gvfsd reads the same files with GKeyFile: they must parse there too.
        GKeyFile* kf = g_key_file_new();
        EXPECT_TRUE(g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr)) << file;
        gchar** types = g_key_file_get_string_list(kf, "Mount", "Type", nullptr, nullptr);
        EXPECT_NE(types, nullptr) << file;
        g_strfreev(types);
        g_key_file_free(kf);
    }
    VLIBCSzHashFree(hash);
    VLIBCSzListFree(names);
    for (const char* p :
         {"ftp", "ftps", "ftpis", "sftp", "dav", "davs", "sharing", "box", "dropbox", "onedrive", "google"})
        EXPECT_EQ(protocols.count(p), 1u) << p;
}

}  // namespace
