// The readiness probe against a bus that answers what it likes: the user runs its own bus, so a
// reply with a message type D-Bus does not know ends the probe at once as malformed (no value of
// GLib's message-type enum is ever made of it), while a well-formed reply still counts.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "vfs/identity.h"
#include "vfs/session_internal.h"

using namespace VELMVFS::Session;

namespace {

bool ReadSome(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
}

// Reads one whole D-Bus message from the client; its serial in serial.
bool ReadMessage(int fd, std::string& buf, guint32& serial) {
    while (buf.size() < 16)
        if (!ReadSome(fd, buf)) return false;
    gssize need = g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(&buf[0]), 16, nullptr);
    if (need < 16) return false;
    while (buf.size() < static_cast<size_t>(need))
        if (!ReadSome(fd, buf)) return false;
    GDBusMessage* msg = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(&buf[0]), static_cast<gsize>(need),
                                                     G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    buf.erase(0, static_cast<size_t>(need));
    if (msg == nullptr) return false;
    serial = g_dbus_message_get_serial(msg);
    g_object_unref(msg);
    return true;
}

// A method return to serial, its message-type byte then set to type.
std::string Reply(guint32 serial, unsigned char type) {
    GDBusMessage* msg = g_dbus_message_new();
    g_dbus_message_set_message_type(msg, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    g_dbus_message_set_reply_serial(msg, serial);
    g_dbus_message_set_serial(msg, 100 + serial);
    g_dbus_message_set_body(msg, g_variant_new("(s)", ":1.1"));
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(msg, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_object_unref(msg);
    std::string out(reinterpret_cast<char*>(blob), size);
    g_free(blob);
    out[1] = static_cast<char>(type);
    return out;
}

// A one-client bus at path that authenticates anyone and answers Hello with a reply whose
// message-type byte is type.
pid_t FakeBus(const std::string& path, unsigned char type) {
    unlink(path.c_str());
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(srv, 1) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(srv);
        return pid;
    }
    int c = accept(srv, nullptr, nullptr);
    std::string buf;
    while (buf.find("\r\n") == std::string::npos)
        if (!ReadSome(c, buf)) _exit(1);
    const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
    (void)!write(c, ok.data(), ok.size());
    buf.erase(0, buf.find("\r\n") + 2);
    while (buf.find("BEGIN\r\n") == std::string::npos)
        if (!ReadSome(c, buf)) _exit(1);
    buf.erase(0, buf.find("BEGIN\r\n") + 7);
    guint32 serial = 0;
    if (!ReadMessage(c, buf, serial)) _exit(1);
    const std::string reply = Reply(serial, type);
    (void)!write(c, reply.data(), reply.size());
    pause();
    _exit(0);
}

TEST(BusProbe, MessageTypeIsCheckedBeforeUse) {
    const std::string path = velmtest::ScratchDir() + "/probe-bus-" + std::to_string(getpid());
    struct Case {
        unsigned char type;
        bool answers;
    } cases[] = {{G_DBUS_MESSAGE_TYPE_METHOD_RETURN, true}, {255, false}, {0, false}, {5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        pid_t bus = FakeBus(path, c.type);
        ASSERT_GT(bus, 0);
        const double start = MonotonicNow();
        EXPECT_EQ(BusAnswers("unix:path=" + path, start + 5), c.answers);
        // A malformed answer ends the probe at once, not at the deadline.
        EXPECT_LT(MonotonicNow() - start, 2.0);
        kill(bus, SIGKILL);
        waitpid(bus, nullptr, 0);
    }
    unlink(path.c_str());
}

// The bus address is the user's to write, and the probe runs with the user as effective user
// but root's group: it connects only to a socket of its effective user's, reached without a
// link, never to one that only root's group may open.
TEST(BusProbe, ConnectsOnlyToTheUsersOwnSocket) {
    const std::string dir = velmtest::MakeFixtureDir("probe-sockets");
    const std::string userDir = dir + "/user";
    ASSERT_EQ(velmtest::Sh("mkdir -m 0700 " + userDir + " && chown 2001:100 " + userDir), 0);
    const std::string rootSock = dir + "/root-group.sock";
    const std::string ownSock = userDir + "/bus";
    const std::string link = userDir + "/link";
    const struct {
        const char* name;
        std::string address;
        bool answers;
    } cases[] = {
        {"root's group-only socket", "unix:path=" + rootSock, false},
        {"the user's link to it", "unix:path=" + link, false},
        {"the user's own socket", "unix:path=" + ownSock, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t root = FakeBus(rootSock, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
        pid_t own = FakeBus(ownSock, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
        ASSERT_GT(root, 0);
        ASSERT_GT(own, 0);
        ASSERT_EQ(chmod(rootSock.c_str(), 0660), 0);
        ASSERT_EQ(chown(ownSock.c_str(), 2001, 100), 0);
        ASSERT_EQ(velmtest::RunAsUser(
                      velmtest::kUser1,
                      [&] { return symlink(rootSock.c_str(), link.c_str()) == 0 || errno == EEXIST ? 0 : 1; }),
                  0);
        EXPECT_EQ(velmtest::RunInChild([&] {
                      VELMVFS::Identity::Scoped asUser(2001, 0);
                      return BusAnswers(c.address, MonotonicNow() + 1) ? 1 : 0;
                  }),
                  c.answers ? 1 : 0);
        for (pid_t bus : {root, own}) {
            kill(bus, SIGKILL);
            waitpid(bus, nullptr, 0);
        }
    }
}

}  // namespace
