// The mount dialogue on a real GMountOperation: the backend's password and question
// requests are emitted as signals and the answers read back from the operation; the
// finish-result mapping is fed real GErrors.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/mount.h"
#include "vfs/vfs_private.h"

using namespace VELMVFS;

namespace {

// Nothing recorded: the code set before each request stays.
constexpr __tag_vfs_err_ kUntouched = VFS_ERR_BUSY;
constexpr int kNoReply = -1;

struct Dialogue {
    VFS vfs;
    VFSMountOperaion record{&vfs};
    GMountOperation* op = g_mount_operation_new();
    int replies = 0;
    int result = kNoReply;

    Dialogue() {
        g_signal_connect(op, "ask-password", G_CALLBACK(AskPasswordCB), &record);
        g_signal_connect(op, "ask-question", G_CALLBACK(AskQuestionCB), &record);
        g_signal_connect(op, "reply", G_CALLBACK(+[](GMountOperation*, GMountOperationResult r, gpointer d) {
                             auto* self = static_cast<Dialogue*>(d);
                             if (self->replies++ == 0) self->result = r;
                         }),
                         this);
    }
    ~Dialogue() { g_object_unref(op); }

    void Password(const char* message, const char* defaultUser, int flags) {
        replies = 0;
        result = kNoReply;
        VFSSetErrEx(kUntouched, "test", 0);
        g_signal_emit_by_name(op, "ask-password", message, defaultUser, "", (GAskPasswordFlags)flags);
    }
    void Question(const char* message) {
        const char* choices[] = {"Log In Anyway", "Cancel Login", nullptr};
        replies = 0;
        result = kNoReply;
        VFSSetErrEx(kUntouched, "test", 0);
        g_signal_emit_by_name(op, "ask-question", message, choices);
    }
    std::string User() const { return g_mount_operation_get_username(op) ? g_mount_operation_get_username(op) : ""; }
    std::string Pass() const { return g_mount_operation_get_password(op) ? g_mount_operation_get_password(op) : ""; }
    std::string Domain() const { return g_mount_operation_get_domain(op) ? g_mount_operation_get_domain(op) : ""; }
};

constexpr int kPass = G_ASK_PASSWORD_NEED_PASSWORD;
constexpr int kUser = G_ASK_PASSWORD_NEED_USERNAME;
constexpr int kAnon = G_ASK_PASSWORD_ANONYMOUS_SUPPORTED;
constexpr int kHandled = G_MOUNT_OPERATION_HANDLED;
constexpr int kAborted = G_MOUNT_OPERATION_ABORTED;

}  // namespace

TEST(MountDialogue, LoginAnswersOnceThenRefuses) {
    struct Case {
        const char* name;
        const char* user;
        int flags1, flags2;
        std::string wantUser, wantPass;
        bool wantAnon;
        int second;  // code recorded on the second request
    } cases[] = {
        {"user and password", "alice", kUser | kPass, kUser | kPass, "alice", "secret", false, VFS_ERR_AUTH_FAILED},
        {"password only", "alice", kPass | 8, kPass | 8, "", "secret", false, VFS_ERR_WRONG_PASSWORD},
        {"anonymous offered, no user", "", kAnon | kUser | kPass | 8, kAnon | kUser | kPass, "", "", true,
         VFS_ERR_AUTH_FAILED},
        {"anonymous offered, user given", "bob@example.com", kAnon | kUser | kPass, kPass, "bob@example.com", "secret",
         false, VFS_ERR_WRONG_PASSWORD},
        {"neither wanted", "alice", 0, 0, "", "", false, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        d.vfs.Init(c.user, "secret", "ftp://127.0.0.1", "", "", Json::Value(), false);
        d.Password("Enter password for ftp", c.user, c.flags1);
        EXPECT_EQ(d.result, kHandled);
        EXPECT_EQ(d.replies, 1);
        EXPECT_EQ(GetError(), kUntouched);
        EXPECT_EQ(d.User(), c.wantUser);
        EXPECT_EQ(d.Pass(), c.wantPass);
        EXPECT_EQ(g_mount_operation_get_anonymous(d.op), c.wantAnon);

        d.Password("Enter password for ftp", c.user, c.flags2);
        EXPECT_EQ(d.result, kAborted);
        EXPECT_EQ(GetError(), c.second);
    }
}

TEST(MountDialogue, SideChannelKeywords) {
    Dialogue d;
    d.vfs.Init("alice", "secret", "sftp://127.0.0.1", "start/here", "", Json::Value(), false);

    d.Password("mount_path", "/volume/share", 0);
    EXPECT_EQ(d.result, kHandled);
    EXPECT_EQ(d.vfs.GetPath(), "volume/share");
    d.Password("mount_path", nullptr, 0);
    EXPECT_EQ(d.result, kHandled);
    EXPECT_EQ(d.vfs.GetPath(), "volume/share");
    // A report is stored as it comes, never converted to the server's code page.
    d.vfs.SetPath("x", "ISO-8859-1");
    d.Password("mount_path", "/d\xC3\xA9j\xC3\xA0", 0);
    EXPECT_EQ(d.vfs.GetPath(), "d\xC3\xA9j\xC3\xA0");

    d.Password("Is UTF8", nullptr, 0);
    EXPECT_EQ(d.result, kHandled);
    EXPECT_EQ(d.Domain(), "ISO-8859-1");

    // None of the keywords counts as a login: the first real request is still answered.
    d.Password("Password for alice", "alice", kPass);
    EXPECT_EQ(d.result, kHandled);
    EXPECT_EQ(d.Pass(), "secret");
    EXPECT_EQ(GetError(), kUntouched);
    EXPECT_EQ(d.record.credentialAsks, 1);
    EXPECT_EQ(d.record.proxyAsks, 0);
}

TEST(MountDialogue, IsUtf8WithoutCodePageAnswersEmpty) {
    Dialogue d;
    d.vfs.Init("alice", "secret", "ftp://127.0.0.1", "", "", Json::Value(), false);
    g_mount_operation_set_domain(d.op, "stale");
    d.Password("Is UTF8", nullptr, 0);
    EXPECT_EQ(d.result, kHandled);
    EXPECT_EQ(d.Domain(), "");
}

TEST(MountDialogue, CaFilePathNamesTheBundleOnlyForSystemTrust) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([] {
        setenv("VELMVFS_UID", "2001", 1);
        const std::string ssl = "/usr/velm/etc/velmvfs/2001/ssl";
        EXPECT_EQ(velmtest::Sh("mkdir -p " + ssl), 0);
        EXPECT_EQ(symlink("/etc/ssl/certs/ca-certificates.crt", (ssl + "/dav.example:8443").c_str()), 0);
        EXPECT_TRUE(velmtest::WriteFile(ssl + "/pinned.example:443", "-----BEGIN CERTIFICATE-----\n"));
        EXPECT_EQ(symlink("/etc/ssl/certs/ca-certificates.crt", (ssl + "/::1:8443").c_str()), 0);
        struct Case {
            const char* message;
            const char* domain;
        } cases[] = {
            {"ca file path:https://dav.example:8443/dav", "/etc/ssl/certs/ca-certificates.crt"},
            {"ca file path https://dav.example:8443", "/etc/ssl/certs/ca-certificates.crt"},
            {"ca file path:https://[::1]:8443/", "/etc/ssl/certs/ca-certificates.crt"},
            {"ca file path:https://pinned.example/", ""},
            {"ca file path:https://unknown.example/", ""},
            {"ca file path:https://%2E%2E%2F%2E%2E%2Fx:8443/", ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            Dialogue d;
            d.vfs.Init("alice", "secret", "davs://dav.example:8443", "", "", Json::Value(), false);
            g_mount_operation_set_domain(d.op, "stale");
            d.Password(c.message, nullptr, 0);
            EXPECT_EQ(d.result, kHandled);
            EXPECT_EQ(d.Domain(), c.domain);
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(MountDialogue, Questions) {
    struct Case {
        const char* name;
        const char* message;
        bool force;
        int reply;
        int code;
        int choice;
        std::string identity;
    } cases[] = {
        {"identity, not forced", "identity:host.example\tSHA256:abc", false, kAborted, VFS_ERR_HOST_UNVERIFIED, -1,
         "host.example\tSHA256:abc"},
        {"identity, forced", "identity:host.example\tSHA256:abc", true, kHandled, kUntouched, 0, ""},
        {"identity without detail", "identity unknown", false, kAborted, VFS_ERR_UNKNOWN, -1, ""},
        {"ip change", "ip change: 10.0.0.1 -> 10.0.0.2", false, kHandled, kUntouched, 0, ""},
        {"anything else", "Do you want to format the disk?", true, kAborted, VFS_ERR_UNKNOWN, -1, ""},
        {"stock host-key question",
         "Identity Verification Failed\nVerifying the identity of \xE2\x80\x9C::ffff:127.0.0.1\xE2\x80\x9D failed, "
         "this "
         "happens when you log in to a computer the first time.\n\nThe identity sent by the remote computer is "
         "\xE2\x80\x9CSHA256:Zm9vYmFy\xE2\x80\x9D. If you want to be absolutely sure it is safe to continue, contact "
         "the system administrator.",
         false, kAborted, VFS_ERR_HOST_UNVERIFIED, -1, "::ffff:127.0.0.1\tSHA256:Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        d.vfs.Init("alice", "secret", "sftp://host.example", "", "", Json::Value(), c.force);
        _strIdentity.clear();
        g_mount_operation_set_choice(d.op, -1);
        d.Question(c.message);
        EXPECT_EQ(d.replies, 1);
        EXPECT_EQ(d.result, c.reply);
        EXPECT_EQ(GetError(), c.code);
        if (c.choice >= 0) {
            EXPECT_EQ(g_mount_operation_get_choice(d.op), c.choice);
        }
        EXPECT_EQ(_strIdentity, c.identity);
    }
    Dialogue d;
    d.Question(nullptr);
    EXPECT_EQ(d.result, kAborted);
    EXPECT_EQ(GetError(), VFS_ERR_UNKNOWN);
}

TEST(MountDialogue, NoRecordAborts) {
    GMountOperation* op = g_mount_operation_new();
    int result = kNoReply;
    g_signal_connect(op, "ask-password", G_CALLBACK(AskPasswordCB), nullptr);
    g_signal_connect(
        op, "reply",
        G_CALLBACK(+[](GMountOperation*, GMountOperationResult r, gpointer d) { *static_cast<int*>(d) = r; }), &result);
    g_signal_emit_by_name(op, "ask-password", "Password", "", "", (GAskPasswordFlags)kPass);
    EXPECT_EQ(result, kAborted);
    EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
    g_object_unref(op);
}

TEST(MountResult, GioErrorsMapToCodes) {
    const GQuark gio = G_IO_ERROR;
    const GQuark other = g_quark_from_static_string("velmtest-other-domain");
    struct Case {
        GQuark domain;
        int gioCode;
        const char* message;
        const char* uri;
        int before;
        int want;
    } cases[] = {
        {gio, G_IO_ERROR_ALREADY_MOUNTED, "Location is already mounted", "sftp://h", VFS_ERR_FAILED, VFS_ERR_NONE},
        {gio, G_IO_ERROR_FAILED_HANDLED, "Password dialog cancelled", "sftp://h", VFS_ERR_WRONG_PASSWORD,
         VFS_ERR_WRONG_PASSWORD},
        {gio, G_IO_ERROR_FAILED_HANDLED, "Login dialog cancelled", "sftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        {gio, G_IO_ERROR_CANCELLED, "Operation was cancelled", "sftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        {gio, G_IO_ERROR_FAILED, "Identification is wrong", "sftp://h", VFS_ERR_NONE, VFS_ERR_HOST_KEY_CHANGED},
        {gio, G_IO_ERROR_FAILED, "Login dialog cancelled", "sftp://h", VFS_ERR_NONE, VFS_ERR_HOST_UNVERIFIED},
        {gio, G_IO_ERROR_NOT_SUPPORTED, "Not a WebDAV enabled share", "dav://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_FAILED, "boom", "sftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_NOT_SUPPORTED, "no", "sftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_BROKEN_PIPE, "pipe", "sftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_PERMISSION_DENIED, "denied", "dav://h", VFS_ERR_NONE, VFS_ERR_AUTH_FAILED},
        {gio, G_IO_ERROR_CLOSED, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_UNREACHABLE},
        {gio, G_IO_ERROR_TIMED_OUT, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_UNREACHABLE},
        {gio, G_IO_ERROR_HOST_NOT_FOUND, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_UNREACHABLE},
        {gio, G_IO_ERROR_HOST_UNREACHABLE, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_UNREACHABLE},
        {gio, G_IO_ERROR_NETWORK_UNREACHABLE, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_UNREACHABLE},
        {gio, G_IO_ERROR_PENDING, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_PENDING},
        {gio, G_IO_ERROR_CONNECTION_REFUSED, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_CONNECTION_REFUSED, "x", "sftp://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_CONNECTION_REFUSED, "x", "dav://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_CONNECTION_REFUSED, "x", "davs://h", VFS_ERR_NONE, VFS_ERR_SERVER_REFUSED},
        {gio, G_IO_ERROR_CONNECTION_REFUSED, "x", "ftps://h", VFS_ERR_NONE, VFS_ERR_ACCESS_REFUSED},
        {gio, G_IO_ERROR_CONNECTION_REFUSED, "x", "smb://h", VFS_ERR_NONE, VFS_ERR_ACCESS_REFUSED},
        {gio, G_IO_ERROR_CONNECTION_REFUSED, "x", "FTP://h", VFS_ERR_NONE, VFS_ERR_ACCESS_REFUSED},
        {gio, G_IO_ERROR_NOT_FOUND, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        {gio, G_IO_ERROR_NOT_MOUNTED, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        {gio, G_IO_ERROR_NO_SUCH_DEVICE, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        {gio, 45, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        {gio, -1, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        // Codes 17, 19 and 30 of another domain go through the table.
        {other, G_IO_ERROR_ALREADY_MOUNTED, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_FAILED},
        {other, G_IO_ERROR_FAILED_HANDLED, "x", "ftp://h", VFS_ERR_WRONG_PASSWORD, VFS_ERR_FAILED},
        {other, G_IO_ERROR_PERMISSION_DENIED, "x", "ftp://h", VFS_ERR_NONE, VFS_ERR_AUTH_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.gioCode) + " " + c.message);
        VFS vfs;
        vfs.Init("alice", "secret", c.uri, "", "", Json::Value(), false);
        VFSMountOperaion record(&vfs);
        GError* error = g_error_new_literal(c.domain, c.gioCode, c.message);
        VFSSetErrEx(static_cast<__tag_vfs_err_>(c.before), "test", 0);
        RecordMountResult(&record, error);
        EXPECT_EQ(GetError(), c.want);
        g_error_free(error);
    }

    VFS vfs;
    vfs.Init("alice", "secret", "sftp://h", "", "", Json::Value(), false);
    VFSMountOperaion record(&vfs);
    VFSSetErrEx(VFS_ERR_FAILED, "test", 0);
    RecordMountResult(&record, nullptr);
    EXPECT_EQ(GetError(), VFS_ERR_NONE);

    _strIdentity.clear();
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "identity:h.example\tSHA256:xyz");
    RecordMountResult(&record, error);
    g_error_free(error);
    EXPECT_EQ(GetError(), VFS_ERR_HOST_UNVERIFIED);
    EXPECT_EQ(_strIdentity, "h.example\tSHA256:xyz");
}

TEST(MountResult, UnmountFailureIsRecorded) {
    VFS vfs;
    vfs.Init(nullptr, nullptr, "sftp://h", "", "", Json::Value(), false);
    VFSMountOperaion record(&vfs);
    const GQuark other = g_quark_from_static_string("velmtest-other-domain");
    struct Case {
        GQuark domain;
        int code;
        int want;
    } cases[] = {
        {G_IO_ERROR, G_IO_ERROR_FAILED_HANDLED, VFS_ERR_NONE}, {G_IO_ERROR, G_IO_ERROR_NOT_MOUNTED, VFS_ERR_NONE},
        {other, G_IO_ERROR_NOT_MOUNTED, VFS_ERR_NONE},         {G_IO_ERROR, G_IO_ERROR_BUSY, VFS_ERR_FAILED},
        {G_IO_ERROR, G_IO_ERROR_FAILED, VFS_ERR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        GError* error = g_error_new_literal(c.domain, c.code, "x");
        VFSSetErrEx(VFS_ERR_NONE, "test", 0);
        RecordUnmountResult(&record, error);
        EXPECT_EQ(GetError(), c.want);
        g_error_free(error);
    }
    VFSSetErrEx(VFS_ERR_FAILED, "test", 0);
    RecordUnmountResult(&record, nullptr);
    EXPECT_EQ(GetError(), VFS_ERR_NONE);
}

// The proxy settings are readable by root alone (0600). Root looks the answer up before the
// mount child gives up root; the child, now the user, answers the backend from it, for the
// location's host only.
TEST(MountDialogue, ProxyAnswerFetchedByRootServesTheUserChild) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string dir = "/usr/velm/etc/platform", file = dir + "/proxy.json";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + dir), 0);
    ASSERT_TRUE(velmtest::WriteFile(file,
                                    "{\"enabled\": true, \"address\": \"proxy.example:3128\", \"username\": \"pu\", "
                                    "\"password\": \"pp\"}",
                                    0600));
    int rc = velmtest::RunInChild([&] {
        FetchProxyAnswer("davs://alice@dav.example:8443/dav");
        // What the mount child does next: the user for good.
        if (setresgid(100, 100, 100) != 0 || setresuid(2001, 2001, 2001) != 0) return 3;
        EXPECT_NE(access(file.c_str(), R_OK), 0) << "the user cannot read the settings";
        struct Case {
            const char* message;
            const char* domain;
        } cases[] = {
            {"proxy url:https://dav.example:8443/dav", "pu:pp@proxy.example:3128"},
            {"proxy url:https://other.example/", "stale"},  // not the host it was fetched for
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            Dialogue d;
            d.vfs.Init("alice", "secret", "davs://dav.example:8443", "", "", Json::Value(), false);
            g_mount_operation_set_domain(d.op, "stale");
            d.Password(c.message, nullptr, 0);
            EXPECT_EQ(d.result, kHandled);
            EXPECT_EQ(d.Domain(), c.domain);
        }
        Dialogue d;
        d.vfs.Init("alice", "secret", "davs://dav.example:8443", "", "", Json::Value(), false);
        d.Password("proxy password", "", kUser | kPass);
        EXPECT_EQ(d.result, kHandled);
        EXPECT_EQ(d.User(), "pu");
        EXPECT_EQ(d.Pass(), "pp");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(unlink(file.c_str()), 0);
}

// A backend that asks for the proxy login of a location the proxy is not used for (its host on
// the bypass list, or no proxy at all) gets nothing, whether root fetched the answer before
// the fork or the settings are read on the spot.
TEST(MountDialogue, ProxyLoginOnlyWhereTheProxyIsUsed) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string dir = "/usr/velm/etc/platform", file = dir + "/proxy.json";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + dir), 0);
    const std::string withBypass =
        "{\"enabled\": true, \"address\": \"proxy.example:3128\", \"username\": \"pu\", \"password\": \"pp\", "
        "\"bypass\": [\"bypass.example\"]}";
    const std::string off = "{\"enabled\": false, \"username\": \"pu\", \"password\": \"pp\"}";
    const struct {
        const char* name;
        const std::string* settings;
        const char* location;
        bool fetched;
        bool answered;
    } cases[] = {
        {"bypassed host, on the spot", &withBypass, "davs://bypass.example/dav", false, false},
        {"bypassed host, fetched", &withBypass, "davs://bypass.example/dav", true, false},
        {"bypassed host, fetched, asking as another host", &withBypass, "dav://bypass.example", true, false},
        {"proxy switched off", &off, "davs://dav.example/dav", false, false},
        {"proxied host, on the spot", &withBypass, "davs://dav.example/dav", false, true},
        {"proxied host, fetched", &withBypass, "davs://dav.example/dav", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(velmtest::WriteFile(file, *c.settings, 0600));
        const int rc = velmtest::RunInChild([&] {
            if (c.fetched) {
                FetchProxyAnswer(c.location);
            }
            Dialogue d;
            d.vfs.Init("alice", "secret", c.location, "", "", Json::Value(), false);
            d.Password("proxy password", "", kUser | kPass);
            EXPECT_EQ(d.result, c.answered ? kHandled : kAborted);
            EXPECT_EQ(d.User(), c.answered ? "pu" : "");
            EXPECT_EQ(d.Pass(), c.answered ? "pp" : "");
            EXPECT_EQ(GetError(), c.answered ? kUntouched : VFS_ERR_BAD_PARAMETER);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(unlink(file.c_str()), 0);
}

TEST(MountDialogue, ProxyQueriesAnswerFromThePlatformSettings) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([] {
        const std::string dir = "/usr/velm/etc/platform", file = dir + "/proxy.json";
        EXPECT_EQ(velmtest::Sh("mkdir -p " + dir), 0);
        EXPECT_TRUE(
            velmtest::WriteFile(file,
                                "{\"enabled\": true, \"address\": \"proxy.example:3128\", \"username\": \"pu\", "
                                "\"password\": \"pp\", \"bypass\": [\"bypass.example\"]}"));
        struct Case {
            const char* message;
            const char* domain;
        } cases[] = {
            {"proxy url:https://dav.example/dav", "pu:pp@proxy.example:3128"},
            {"proxy url:DAVS://dav.example:8443/", "pu:pp@proxy.example:3128"},
            {"proxy url:http://alice@dav.example/", "pu:pp@proxy.example:3128"},
            {"proxy url:ftp://ftp.example/", "stale"},  // a proxy applies, but not to this scheme
            {"proxy url:https://bypass.example/", "stale"},
            {"proxy url", "stale"},
            {"proxy url:not a url", "stale"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            Dialogue d;
            d.vfs.Init("alice", "secret", "davs://dav.example", "", "", Json::Value(), false);
            g_mount_operation_set_domain(d.op, "stale");
            d.Password(c.message, nullptr, 0);
            EXPECT_EQ(d.result, kHandled);
            EXPECT_EQ(d.Domain(), c.domain);
            EXPECT_EQ(GetError(), kUntouched);
        }

        // Two proxy logins are answered; after them every request ends the mount.
        Dialogue d;
        d.vfs.Init("alice", "secret", "davs://dav.example", "", "", Json::Value(), false);
        d.Password("proxy password", "", kUser | kPass);
        EXPECT_EQ(d.result, kHandled);
        EXPECT_EQ(d.User(), "pu");
        EXPECT_EQ(d.Pass(), "pp");
        g_mount_operation_set_username(d.op, "");
        d.Password("proxy password", "", kPass);
        EXPECT_EQ(d.result, kHandled);
        EXPECT_EQ(d.User(), "");  // not wanted this time
        d.Password("proxy password", "", kUser | kPass);
        EXPECT_EQ(d.result, kAborted);
        EXPECT_EQ(GetError(), VFS_ERR_PROXY_AUTH_FAILED);
        d.Password("Password for alice", "alice", kPass);
        EXPECT_EQ(d.result, kAborted);
        EXPECT_EQ(GetError(), VFS_ERR_PROXY_AUTH_FAILED);
        d.Password("Anything", "", 0);
        EXPECT_EQ(d.result, kAborted);
        EXPECT_EQ(GetError(), kUntouched);
        EXPECT_EQ(d.record.proxyAsks, 2);
        EXPECT_EQ(d.record.credentialAsks, 0);

        // A proxy without credentials: its address alone.
        EXPECT_TRUE(velmtest::WriteFile(file, "{\"enabled\": true, \"address\": \"proxy.example:3128\"}"));
        Dialogue plain;
        plain.vfs.Init("alice", "secret", "dav://dav.example", "", "", Json::Value(), false);
        plain.Password("proxy url:dav://dav.example/", nullptr, 0);
        EXPECT_EQ(plain.Domain(), "proxy.example:3128");
        plain.Password("proxy password", "", kUser | kPass);
        EXPECT_EQ(plain.result, kHandled);
        EXPECT_EQ(plain.User(), "");
        EXPECT_EQ(plain.Pass(), "");
        EXPECT_EQ(unlink(file.c_str()), 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
