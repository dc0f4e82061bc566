// Readiness of the session daemons, asked on the bus itself: a small D-Bus client on a plain
// socket (EXTERNAL authentication, Hello, NameHasOwner) with a deadline on every step. It
// starts no thread and keeps no connection, so the process can still fork and use GIO in
// its children afterwards.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gio/gio.h>

#include "vfs/safe_path.h"
#include "vfs/session_internal.h"

namespace VELMVFS {
namespace Session {

double MonotonicNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

namespace {

// Between two looks at a daemon that is coming up. A look is one round trip on a local
// socket; at 5 ms the wait overshot a daemon's start by 2.5 ms on average.
constexpr int kStepMs = 1;

int RemainingMs(double deadline) {
    double left = deadline - MonotonicNow();
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

void Pause(double deadline) {
    int ms = RemainingMs(deadline);
    poll(nullptr, 0, ms < kStepMs ? ms : kStepMs);
}

// The socket path of a "unix:path=..." address (the first such entry).
bool UnixPath(const std::string& address, std::string& path) {
    const std::string key = "unix:";
    size_t at = address.find(key);
    if (at != 0) return false;
    std::string params = address.substr(key.size());
    params = params.substr(0, params.find(';'));
    size_t start = 0;
    while (start <= params.size()) {
        size_t end = params.find(',', start);
        std::string kv = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (kv.compare(0, 5, "path=") == 0) {
            char* unescaped = g_uri_unescape_string(kv.c_str() + 5, nullptr);
            if (unescaped == nullptr) return false;
            path = unescaped;
            g_free(unescaped);
            return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

class Probe {
public:
    ~Probe() {
        if (_fd >= 0) close(_fd);
    }

    // Connects, authenticates and says Hello before the deadline.
    bool Open(const std::string& address, double deadline) {
        std::string path;
        if (!UnixPath(address, path)) return false;
        for (;;) {
            // The address is the user's to write, and this process may hold root's group: the
            // socket is reached without a link and must be the effective user's own, and the
            // connect goes to that very socket.
            SafePath::UniqueFd sock = SafePath::Open(AT_FDCWD, path, SafePath::kNoLinks, O_PATH);
            struct stat st;
            if (!sock || fstat(sock.Get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
                if (RemainingMs(deadline) == 0) return false;
                Pause(deadline);
                continue;
            }
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof(sa.sun_path), "/proc/self/fd/%d", sock.Get());
            _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (_fd < 0) return false;
            if (connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) break;
            close(_fd);
            _fd = -1;
            if (RemainingMs(deadline) == 0) return false;
            Pause(deadline);
        }
        char uid[32];
        snprintf(uid, sizeof(uid), "%u", static_cast<unsigned>(geteuid()));
        std::string hex;
        for (const char* p = uid; *p != '\0'; ++p) {
            char two[3];
            snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(*p));
            hex += two;
        }
        std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
        if (!Send(auth.data(), auth.size(), deadline)) return false;
        std::string line;
        if (!ReadLine(line, deadline) || line.compare(0, 3, "OK ") != 0) return false;
        if (!Send("BEGIN\r\n", 7, deadline)) return false;
        GVariant* reply = Call("Hello", nullptr, deadline);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }

    // NameHasOwner(name): 1 owned, 0 not, -1 no answer.
    int HasOwner(const char* name, double deadline) {
        GVariant* reply = Call("NameHasOwner", g_variant_new("(s)", name), deadline);
        if (reply == nullptr) return -1;
        gboolean owned = FALSE;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned ? 1 : 0;
    }

private:
    bool Send(const void* data, size_t size, double deadline) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = send(_fd, p, size, MSG_NOSIGNAL);
            if (n > 0) {
                p += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (!WaitFor(POLLOUT, deadline)) return false;
        }
        return true;
    }

    bool WaitFor(short events, double deadline) {
        for (;;) {
            int ms = RemainingMs(deadline);
            if (ms == 0) return false;
            struct pollfd pfd = {_fd, events, 0};
            int rc = poll(&pfd, 1, ms);
            if (rc > 0) return true;  // ready, or an error that the next call reports
            if (rc < 0 && errno != EINTR) return false;
        }
    }

    // Exactly size bytes (buffered bytes first).
    bool Read(std::string& out, size_t size, double deadline) {
        while (_buffer.size() < size) {
            char buf[4096];
            ssize_t n = recv(_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                _buffer.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return false;
            if (errno != EAGAIN && errno != EINTR) return false;
            if (!WaitFor(POLLIN, deadline)) return false;
        }
        out = _buffer.substr(0, size);
        _buffer.erase(0, size);
        return true;
    }

    bool ReadLine(std::string& line, double deadline) {
        for (;;) {
            size_t end = _buffer.find("\r\n");
            if (end != std::string::npos) {
                line = _buffer.substr(0, end);
                _buffer.erase(0, end + 2);
                return true;
            }
            if (_buffer.size() > 4096) return false;
            char buf[512];
            ssize_t n = recv(_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                _buffer.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return false;
            if (errno != EAGAIN && errno != EINTR) return false;
            if (!WaitFor(POLLIN, deadline)) return false;
        }
    }

    // Calls a method of the bus itself; the reply's body (or an empty tuple), null on an
    // error reply or when no reply came before the deadline.
    GVariant* Call(const char* method, GVariant* body, double deadline) {
        GDBusMessage* msg = g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", method);
        const guint32 serial = ++_serial;
        g_dbus_message_set_serial(msg, serial);
        if (body != nullptr) g_dbus_message_set_body(msg, body);
        gsize size = 0;
        guchar* blob = g_dbus_message_to_blob(msg, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
        g_object_unref(msg);
        if (blob == nullptr) return nullptr;
        bool sent = Send(blob, size, deadline);
        g_free(blob);
        if (!sent) return nullptr;
        for (;;) {
            std::string head;
            if (!Read(head, 16, deadline)) return nullptr;
            gssize need = g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(&head[0]), 16, nullptr);
            if (need < 16 || need > (1 << 20)) return nullptr;
            std::string rest;
            if (!Read(rest, static_cast<size_t>(need) - 16, deadline)) return nullptr;
            // The user's bus sends what it likes: a message type outside the four that D-Bus
            // knows would be no GDBusMessageType at all once GLib hands it back.
            const unsigned char wireType = static_cast<unsigned char>(head[1]);
            if (wireType < G_DBUS_MESSAGE_TYPE_METHOD_CALL || wireType > G_DBUS_MESSAGE_TYPE_SIGNAL) return nullptr;
            std::string whole = head + rest;
            GDBusMessage* reply = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(&whole[0]), whole.size(),
                                                               G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
            if (reply == nullptr) return nullptr;
            const GDBusMessageType type = g_dbus_message_get_message_type(reply);
            const bool ours = g_dbus_message_get_reply_serial(reply) == serial &&
                              (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR);
            if (!ours) {
                g_object_unref(reply);  // a signal (NameAcquired, say)
                continue;
            }
            GVariant* result = nullptr;
            if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                result = g_dbus_message_get_body(reply);
                result = result != nullptr ? g_variant_ref(result) : g_variant_ref_sink(g_variant_new("()"));
            }
            g_object_unref(reply);
            return result;
        }
    }

    int _fd = -1;
    guint32 _serial = 0;
    std::string _buffer;
};

}  // namespace

bool BusAnswers(const std::string& address, double deadline) {
    Probe probe;
    return probe.Open(address, deadline);
}

bool WaitForBusName(const std::string& address, const char* name, int pid, double deadline) {
    Probe probe;
    if (!probe.Open(address, deadline)) return false;
    for (;;) {
        if (probe.HasOwner(name, deadline) == 1) return true;
        if (pid > 0 && !ProcRunning(pid)) return false;
        if (RemainingMs(deadline) == 0) return false;
        Pause(deadline);
    }
}

}  // namespace Session
}  // namespace VELMVFS
