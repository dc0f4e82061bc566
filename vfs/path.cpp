// Location URIs taken apart with libsoup, and locations mapped to the user's FUSE folder.
#include "velmvfs/velmvfs_path.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/fuse_path.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/session_internal.h"
#include "vfs/user_child.h"

namespace VELMVFS {
namespace Utils {

namespace {

constexpr size_t kAnswerMax = 8200;

// Frees a SoupURI at the end of a scope.
struct SoupURIHolder {
    SoupURI* uri;
    explicit SoupURIHolder(SoupURI* u) : uri(u) {}
    ~SoupURIHolder() {
        if (uri != nullptr) soup_uri_free(uri);
    }
};

std::string Decoded(const char* text) {
    if (text == nullptr) return std::string();
    char* decoded = soup_uri_decode(text);
    if (decoded == nullptr) return std::string();
    std::string out(decoded);
    g_free(decoded);
    return out;
}

// Steps shared by GetURIParts and GetBaseURI: the base text of a parsed URI.
bool BuildBase(const char* uri, bool withUser, std::string& base) {
    if (uri == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    SoupURIHolder empty(soup_uri_new(nullptr));
    if (empty.uri == nullptr) {
        VFS_LOGE("Can't new uri, %s", uri);
        return false;
    }
    SoupURIHolder parsed(soup_uri_new(uri));
    if (parsed.uri == nullptr) {
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    soup_uri_set_scheme(empty.uri, parsed.uri->scheme);
    std::string host = DecodeURI(parsed.uri->host);
    soup_uri_set_host(empty.uri, host.c_str());
    soup_uri_set_port(empty.uri, parsed.uri->port);
    if (withUser && parsed.uri->user != nullptr) {
        std::string user = DecodeURI(parsed.uri->user);
        soup_uri_set_user(empty.uri, user.c_str());
    }
    soup_uri_set_path(empty.uri, "");
    char* text = soup_uri_to_string(empty.uri, FALSE);
    if (text == nullptr) {
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    base = DecodeURI(text);
    g_free(text);
    return true;
}

// Whether the decoded text holds a ".." path segment: such a location would climb out of the
// folder it is looked up in.
bool ClimbsOut(const char* text) {
    std::string decoded = Decoded(text);
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        if (decoded.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// The work of the six-argument lookup's child, run as the user: prints the answer; the exit
// status.
int LookupChild(const std::string& uri, const std::string& sub) {
    // The sub-path is a name on the server, escaped as the mount escaped it: "#", "?", "%" and
    // blanks are part of a folder's name, never a fragment, a query or an escape of their own.
    std::string target = uri;
    if (!sub.empty()) {
        char* escaped = g_uri_escape_string(sub.c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH, FALSE);
        if (escaped == nullptr) return 2;
        target += std::string(sub[0] == '/' ? "" : "/") + escaped;
        g_free(escaped);
    }
    std::string local;
    if (!GetFullPath(target.c_str(), local) || local.empty()) {
        VFS_LOGE("Failed to get full path, %s", target.c_str());
        return 2;
    }
    std::string answer = local;
    if (!sub.empty()) answer += "\n" + sub;
    size_t off = 0;
    while (off < answer.size()) {
        ssize_t n = write(STDOUT_FILENO, answer.data() + off, answer.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 3;
        }
        off += (size_t)n;
    }
    return 0;
}

}  // namespace

bool BelowFuseFolder(unsigned int uid, const std::string& path, std::string& normal) {
    char fuse[64];
    snprintf(fuse, sizeof(fuse), Paths::kFuseDirFmt, uid);
    if (path.empty() || path[0] != '/') return false;
    std::string clean;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == ".." || name.find('\0') != std::string::npos) return false;
        clean += "/" + name;
    }
    const std::string root(fuse);
    if (clean.size() <= root.size() + 1 || clean.compare(0, root.size(), root) != 0 || clean[root.size()] != '/')
        return false;
    normal = clean;
    return true;
}

bool LookupPathAllowed(unsigned int uid, const std::string& path, std::string& out) {
    if (geteuid() != 0 || uid == 0) {
        out = path;
        return !path.empty();
    }
    return BelowFuseFolder(uid, path, out);
}

std::string DecodeURI(const char* text) {
    std::string out = Decoded(text);
    if (out.size() >= 3 && out.back() == '/') out.pop_back();
    return out;
}

bool GetURIParts(const char* uri, std::string& base, std::string& rest) {
    std::string b;
    if (!BuildBase(uri, true, b)) return false;
    size_t len = strlen(uri);
    base = b;
    rest = b.size() < len ? std::string(uri + b.size()) : std::string();
    return true;
}

bool GetBaseURI(const char* uri, std::string& base, bool withUser) {
    std::string b;
    if (!BuildBase(uri, withUser, b)) return false;
    base = b;
    return true;
}

bool GetProtocol(const char* uri, std::string& scheme) {
    if (uri == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    SoupURIHolder parsed(soup_uri_new(uri));
    if (parsed.uri == nullptr || parsed.uri->scheme == nullptr) {
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    scheme = parsed.uri->scheme;
    return true;
}

bool GetHostWithPort(const char* uri, std::string& hostPort) {
    if (uri == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    SoupURIHolder parsed(soup_uri_new(uri));
    if (parsed.uri == nullptr || parsed.uri->host == nullptr) {
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    char* host = soup_uri_decode(parsed.uri->host);
    if (host == nullptr) {
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    hostPort = host;
    g_free(host);
    if (parsed.uri->port != 0) hostPort += ":" + std::to_string(parsed.uri->port);
    return true;
}

bool GetFullPath(const char* uri, std::string& fullPath) {
    if (uri == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    if (ClimbsOut(uri)) {
        VFS_LOGE("Wrong parameters, %s", uri);
        return false;
    }
    GFile* file = g_file_new_for_commandline_arg(uri);
    if (file == nullptr) return false;
    char* local = g_file_get_path(file);
    const bool native = g_file_is_native(file) != FALSE;
    g_object_unref(file);
    if (local == nullptr) return false;
    std::string path(local);
    g_free(local);
    // A plain path or a file:// address names a local file and is the answer as it stands,
    // unless it lies where the users' FUSE folders are: what GIO maps into a FUSE folder, and
    // any path there, root follows only into the acting user's own.
    const std::string runtime = std::string(Paths::kRuntimeRoot) + "/";
    if (native && path.compare(0, runtime.size(), runtime) != 0 && path != Paths::kRuntimeRoot) {
        fullPath = path;
        return true;
    }
    std::string normal;
    if (!LookupPathAllowed(GetActorUID(), path, normal)) {
        VFS_LOGE("Not in the user's FUSE folder, %s", uri);
        return false;
    }
    fullPath = normal;
    return true;
}

bool GetFullPath(unsigned int uid, const char* uri, const char* sub, const char* codepage, std::string& subOut,
                 std::string& pathOut) {
    if (uri == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    Session::ChildWaitScope sigchld;
    std::string subPath = sub != nullptr ? sub : "";
    bool ok = false;
    std::string answer;
    int fds[2] = {-1, -1};
    if (ClimbsOut(subPath.c_str()) || ClimbsOut(uri)) {
        VFS_LOGE("Wrong parameters, %s", uri);
    } else {
        if (!subPath.empty() && codepage != nullptr && codepage[0] != '\0' && strcmp(codepage, "UTF-8") != 0) {
            std::string converted;
            ConvString(converted, subPath.c_str(), "UTF-8", codepage);
            subPath = converted;
        }
        if (pipe2(fds, O_CLOEXEC) != 0) {
            VFS_LOGE("Failed to create pipe");
            fds[0] = fds[1] = -1;
        } else {
            // Becomes the user with group 100 and prints the answer.
            Session::UserChild spec;
            spec.uid = uid;
            spec.out = fds[1];
            spec.closeFirst = fds[0];
            const std::string target = uri;
            const pid_t pid = Session::ForkUserChild(spec, [&] { return LookupChild(target, subPath); });
            close(fds[1]);
            fds[1] = -1;
            if (pid > 0) {
                char buf[8202];
                for (;;) {
                    ssize_t n = read(fds[0], buf, sizeof(buf));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    size_t room = kAnswerMax - answer.size();
                    answer.append(buf, (size_t)n < room ? (size_t)n : room);
                }
                int status = 0;
                if (!Session::WaitUserChild(pid, status)) {
                    ok = errno == ECHILD;
                } else {
                    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                }
            }
        }
    }
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);

    size_t nl = answer.find('\n');
    std::string path = nl == std::string::npos ? answer : answer.substr(0, nl);
    std::string normal;
    if (ok && !LookupPathAllowed(uid, path, normal)) {
        // The answer comes from the user's own daemons: it must name that user's FUSE folder.
        VFS_LOGE("Not in the user's FUSE folder, %s, uid %u", uri, uid);
        ok = false;
    }
    if (!ok || path.empty()) {
        pathOut.clear();
        return false;
    }
    if (nl != std::string::npos) subOut = answer.substr(nl + 1);
    pathOut = normal;
    return true;
}

}  // namespace Utils
}  // namespace VELMVFS
