// Mounting and unmounting one location through GIO: a child that becomes the user runs the
// GIO operation in a main loop, answers the backend's password and question requests from
// the location, and reports back through its exit status and a pipe. Also the run-as guard.
#include "vfs/mount.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "velmvfs/build_config.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_proc.h"
#include "velmvfs/velmvfs_server_util.h"
#include "velmvfs/velmvfs_ssl.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/run_as.h"
#include "vfs/session_internal.h"
#include "vfs/user_child.h"
#include "vfs/vfs_private.h"

namespace VELMVFS {

std::string _strIdentity;

namespace {

constexpr const char* kSystemCABundle = Paths::kSystemCABundle;
constexpr size_t kPipeReadMax = 4095;

bool HasPrefix(const char* text, const char* prefix) {
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool HasPrefixNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string Lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// Escapes text for one URI component; the characters in keep stay as they are.
std::string Escape(const std::string& text, const char* keep) {
    char* e = g_uri_escape_string(text.c_str(), keep, FALSE);
    std::string out = e != nullptr ? e : "";
    g_free(e);
    return out;
}

// The location for log lines: the decoded URI without any password.
std::string LogURI(VFS& vfs) {
    LocationParts p;
    std::string full = vfs.GetFullURI();
    if (!SplitLocationURI(full, p)) return std::string();
    std::string out = p.scheme + "://";
    if (!p.user.empty()) out += p.user + "@";
    out += p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    if (!p.port.empty()) out += ":" + p.port;
    return out + p.path;
}

std::string LocationScheme(VFS& vfs) {
    LocationParts p;
    return SplitLocationURI(vfs.GetURI(), p) ? p.scheme : std::string();
}

using Session::ChildWaitScope;

using Session::WaitUserChild;

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// What the child hands back: the host identity after a failed mount that reported one,
// otherwise the JSON text of the result value.
[[noreturn]] void MountChildReport(int fd, const Json::Value& result) {
    int code = GetError();
    std::string text = (code != VFS_ERR_NONE && !_strIdentity.empty()) ? _strIdentity : VJson::toString(result);
    WriteAll(fd, text);
    close(fd);
    _exit(code);
}

// The mount child's work, as the user (see VFS::Mount).
[[noreturn]] void MountChild(VFS& vfs, const std::string& gioURI, int wfd) {
    Json::Value result;  // null until the location is known
    VFSMountOperaion* op = new (std::nothrow) VFSMountOperaion(&vfs);
    if (op == nullptr) {
        VFS_LOGE("No memory");
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        MountChildReport(wfd, result);
    }
    setlocale(LC_ALL, "");

    GFile* file = g_file_new_for_commandline_arg(gioURI.c_str());
    if (file == nullptr) {
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        VFS_LOGE("Wrong input %s, %s", vfs.GetUser().c_str(), LogURI(vfs).c_str());
    } else {
        op->file = file;
        op->loop = g_main_loop_new(nullptr, FALSE);
        GMountOperation* mop = g_mount_operation_new();
        g_signal_connect(mop, "ask-password", G_CALLBACK(AskPasswordCB), op);
        g_signal_connect(mop, "ask-question", G_CALLBACK(AskQuestionCB), op);
        VFS_SET_ERR(VFS_ERR_NONE);
        g_file_mount_enclosing_volume(file, G_MOUNT_MOUNT_NONE, mop, nullptr, MountDoneCB, op);
        g_main_loop_run(op->loop);
        g_object_unref(mop);
    }
    result = Json::Value(Json::objectValue);
    result["uri_path"] = vfs.GetPath();
    int code = GetError();
    if (code == VFS_ERR_NONE && file != nullptr) {
        // The FUSE folder of the mount that GIO actually made: the backend may have read the
        // location otherwise than its server ID reads (a host written as "user@host"), and
        // only this folder reaches that mount again.
        GMount* mount = g_file_find_enclosing_mount(file, nullptr, nullptr);
        if (mount != nullptr) {
            GFile* root = g_mount_get_root(mount);
            char* local = root != nullptr ? g_file_get_path(root) : nullptr;
            if (local != nullptr) result["mount_root"] = local;
            g_free(local);
            if (root != nullptr) g_object_unref(root);
            g_object_unref(mount);
        }
    }
    delete op;
    if (code != VFS_ERR_NONE) VFS_LOGE("Fail to mount, error = %d", code);
    MountChildReport(wfd, result);
}

// Root signals the user's background tasks: the unmount child's first step, before it becomes
// the user.
void UnmountChildAsRoot(VFS& vfs) {
    if (!Identity::SetEffective(0, Identity::kKeep)) VFS_LOGE("Failed to set uid %u, %m", 0u);
    std::string uri = vfs.GetURI();
    const char* envUid = getenv("VELMVFS_UID");
    if (!uri.empty() && envUid != nullptr) {
        unsigned taskUid = static_cast<unsigned>(strtoll(envUid, nullptr, 10));
        if (!Utils::KillProcByUID(uri.c_str(), taskUid)) VFS_LOGE("Failed to kill vfs procs, uid=%16s", envUid);
    }
}

// The unmount child's work, as the user (see VFS::UnMount).
[[noreturn]] void UnmountChild(VFS& vfs) {
    VFSMountOperaion* op = new (std::nothrow) VFSMountOperaion(&vfs);
    if (op == nullptr) {
        VFS_LOGE("No memory");
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        _exit(GetError());
    }
    setlocale(LC_ALL, "");

    GFile* file = nullptr;
    std::string fullPath = vfs.GetFullPath();
    std::string gioURI;
    if (!fullPath.empty()) {
        file = g_file_new_for_commandline_arg(fullPath.c_str());
    } else if (!BuildGioURI(vfs, true, true, gioURI)) {
        VFS_LOGE("Wrong uri, %s", LogURI(vfs).c_str());
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        delete op;
        _exit(GetError());
    } else {
        file = g_file_new_for_commandline_arg(gioURI.c_str());
    }

    if (file == nullptr) {
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        VFS_LOGE("Wrong input %s, %s", vfs.GetUser().c_str(), LogURI(vfs).c_str());
    } else {
        GError* error = nullptr;
        GMount* mount = g_file_find_enclosing_mount(file, nullptr, &error);
        if (mount == nullptr) {
            // Nothing mounted there: nothing to do.
            VFS_LOGE("Unable to unmount location uri %s, [%d], %s", LogURI(vfs).c_str(), error ? error->code : -1,
                     error ? error->message : "");
            if (error != nullptr) g_error_free(error);
            g_object_unref(file);
            VFS_SET_ERR(VFS_ERR_NONE);
        } else {
            op->file = file;
            op->loop = g_main_loop_new(nullptr, FALSE);
            GMountOperation* mop = g_mount_operation_new();
            g_signal_connect(mop, "ask-password", G_CALLBACK(AskPasswordCB), op);
            // A finish callback that never records leaves the inherited code: start from a failure.
            VFS_SET_ERR(VFS_ERR_FAILED);
            // UnmountDoneCB releases the mount.
            g_mount_unmount_with_operation(mount, G_MOUNT_UNMOUNT_NONE, mop, nullptr, UnmountDoneCB, op);
            g_main_loop_run(op->loop);
            g_object_unref(mop);
        }
    }
    int code = GetError();
    if (code != VFS_ERR_NONE) VFS_LOGE("Fail to unmount, error = %d", code);
    delete op;
    _exit(code);
}

__tag_vfs_err_ MapGioCode(int code, const std::string& scheme) {
    switch (code) {
        case G_IO_ERROR_FAILED:
        case G_IO_ERROR_NOT_SUPPORTED:
        case G_IO_ERROR_BROKEN_PIPE:
            return VFS_ERR_SERVER_REFUSED;
        case G_IO_ERROR_PERMISSION_DENIED:
            return VFS_ERR_AUTH_FAILED;
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_HOST_NOT_FOUND:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
            return VFS_ERR_SERVER_UNREACHABLE;
        case G_IO_ERROR_PENDING:
            return VFS_ERR_PENDING;
        case G_IO_ERROR_CONNECTION_REFUSED:
            if (scheme == "ftp" || scheme == "sftp" || scheme == "dav" || scheme == "davs")
                return VFS_ERR_SERVER_REFUSED;
            return VFS_ERR_ACCESS_REFUSED;
        default:
            return VFS_ERR_FAILED;
    }
}

// Text between the quotes that follow marker in text ("“…”", "\"…\"" or "'…'").
bool QuotedAfter(const std::string& text, const char* marker, std::string& out) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    size_t pos = at + strlen(marker);
    static const struct {
        const char* open;
        const char* close;
    } kQuotes[] = {{"\xE2\x80\x9C", "\xE2\x80\x9D"}, {"\"", "\""}, {"'", "'"}};
    for (const auto& q : kQuotes) {
        if (text.compare(pos, strlen(q.open), q.open) != 0) continue;
        size_t start = pos + strlen(q.open);
        size_t end = text.find(q.close, start);
        if (end == std::string::npos) return false;
        out = text.substr(start, end - start);
        return !out.empty();
    }
    return false;
}

// The stock SFTP backend asks its host-key question in prose ("Identity Verification
// Failed ... Verifying the identity of “host” failed ... The identity sent by the remote
// computer is “fingerprint”."): the same question as "identity:host<TAB>fingerprint".
bool StockIdentity(const char* message, std::string& identity) {
    if (!HasPrefix(message, "Identity Verification Failed")) return false;
    std::string text = message, host, fingerprint;
    if (!QuotedAfter(text, "Verifying the identity of ", host)) return false;
    if (!QuotedAfter(text, "The identity sent by the remote computer is ", fingerprint)) return false;
    identity = host + "\t" + fingerprint;
    return true;
}

void Reply(GMountOperation* op, GMountOperationResult result) {
    g_mount_operation_reply(op, result);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Location URI

bool SplitLocationURI(const std::string& uri, LocationParts& parts) {
    parts = LocationParts();
    size_t sep = uri.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    parts.scheme = uri.substr(0, sep);
    for (char c : parts.scheme)
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    std::string rest = uri.substr(sep + 3);
    // The authority ends at the first '/'; its user is what stands before its last '@' (a
    // decoded login such as bob@example.com keeps its own '@').
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) parts.path = rest.substr(slash);
    size_t at = authority.rfind('@');
    std::string hostport = authority;
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        parts.user = userinfo.substr(0, userinfo.find(':'));  // a password here is never used
        hostport = authority.substr(at + 1);
    }
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) return false;
        parts.host = hostport.substr(1, close - 1);
        std::string after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            parts.port = after.substr(1);
        }
    } else {
        size_t colon = hostport.rfind(':');
        if (colon != std::string::npos) {
            parts.host = hostport.substr(0, colon);
            parts.port = hostport.substr(colon + 1);
        } else {
            parts.host = hostport;
        }
    }
    for (char c : parts.port)
        if (!g_ascii_isdigit(c)) return false;
    if (parts.port.size() > 5 || (!parts.port.empty() && strtol(parts.port.c_str(), nullptr, 10) > 65535)) return false;
    return !parts.host.empty();
}

bool BuildGioURI(VFS& vfs, bool withUser, bool withPath, std::string& out) {
    LocationParts p;
    if (!SplitLocationURI(vfs.GetURI(), p)) return false;
    std::string user = vfs.GetUser();
    if (user.empty()) user = p.user;
    std::string text = p.scheme + "://";
    if (withUser && !user.empty()) text += Escape(user, G_URI_RESERVED_CHARS_SUBCOMPONENT_DELIMITERS) + "@";
    if (p.host.find(':') != std::string::npos)
        text += "[" + p.host + "]";
    else
        text += Escape(p.host, G_URI_RESERVED_CHARS_SUBCOMPONENT_DELIMITERS);
    if (!p.port.empty()) text += ":" + p.port;
    std::string path = p.path;
    std::string sub = vfs.GetPath();
    if (withPath && !sub.empty()) {
        if (path.empty() || path.back() != '/') path += "/";
        path += sub[0] == '/' ? sub.substr(1) : sub;
    }
    if (!path.empty()) text += Escape(path, G_URI_RESERVED_CHARS_ALLOWED_IN_PATH);
    // What GIO is given must read back as the same host.
    SoupURI* check = soup_uri_new(text.c_str());
    bool ok = check != nullptr && check->host != nullptr && g_ascii_strcasecmp(p.host.c_str(), check->host) == 0;
    if (check != nullptr) soup_uri_free(check);
    if (!ok) return false;
    out = text;
    return true;
}

// ---------------------------------------------------------------------------------------
// Run-as guard

RunAsGuard::RunAsGuard(unsigned uid, unsigned gid, const char* source, int line, const char* name)
    : _scope(uid, gid), _switched(_scope.Switched()) {
    if (!_switched) syslog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: %s(%d, %d)", source, line, name, (int)uid, (int)gid);
}

// ---------------------------------------------------------------------------------------
// Proxy answer

namespace {

struct ProxyAnswer {
    bool fetched = false;
    std::string host;  // the location's host it was looked up for
    std::string addr;  // empty: no proxy for that host
    std::string cred;  // "user:password", empty when none
};
ProxyAnswer g_proxy;

void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

std::string HostOfURL(const std::string& url) {
    LocationParts p;
    return SplitLocationURI(url, p) ? Lower(p.host) : std::string();
}

// The proxy address for url and the proxy login: from the answer fetched before the fork
// when it is for this host, otherwise from the settings themselves (only root can read them).
void ProxyFor(const std::string& base, std::string& addr, std::string& cred) {
    addr.clear();
    cred.clear();
    if (g_proxy.fetched) {
        if (HostOfURL(base) == g_proxy.host) {
            addr = g_proxy.addr;
            cred = g_proxy.cred;
        }
        return;
    }
    char buf[2048] = {0};
    if (VELMProxyGetAddrByUrl(base.c_str(), buf, sizeof(buf)) == 1 && buf[0] != '\0') {
        buf[sizeof(buf) - 1] = '\0';
        addr = buf;
    }
    char c[4096] = {0};
    if (VELMProxyGetAuth(c, sizeof(c)) == 1) {
        c[sizeof(c) - 1] = '\0';
        cred = c;
    }
    explicit_bzero(c, sizeof(c));
}

}  // namespace

void FetchProxyAnswer(const std::string& url) {
    ForgetProxyAnswer();
    std::string base;
    if (!Utils::GetBaseURI(url.c_str(), base, false)) return;
    std::string addr, cred;
    ProxyFor(base, addr, cred);
    g_proxy.host = HostOfURL(base);
    g_proxy.addr = addr;
    g_proxy.cred = cred;
    g_proxy.fetched = true;
    Wipe(cred);
}

void ForgetProxyAnswer() {
    g_proxy.fetched = false;
    g_proxy.host.clear();
    Wipe(g_proxy.addr);
    Wipe(g_proxy.cred);
}

// ---------------------------------------------------------------------------------------
// Dialogue

void AskPasswordCB(GMountOperation* op, const char* message, const char* defaultUser, const char* defaultDomain,
                   GAskPasswordFlags flags, gpointer data) {
    VFSMountOperaion* mop = static_cast<VFSMountOperaion*>(data);
    if (mop == nullptr || mop->vfs == nullptr) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        VFS_LOGE("NO Mount Options");
        Reply(op, G_MOUNT_OPERATION_ABORTED);
        return;
    }
    VFS& vfs = *mop->vfs;
    const bool wantsUser = (flags & G_ASK_PASSWORD_NEED_USERNAME) != 0;
    const bool wantsPass = (flags & G_ASK_PASSWORD_NEED_PASSWORD) != 0;

    if (HasPrefix(message, "mount_path")) {
        // The backend reports the path it mounted.
        if (defaultUser != nullptr && defaultUser[0] != '\0') {
            const char* p = defaultUser[0] == '/' ? defaultUser + 1 : defaultUser;
            vfs.SetPath(p, nullptr);
        }
        Reply(op, G_MOUNT_OPERATION_HANDLED);
        return;
    }
    if (HasPrefix(message, "Is UTF8")) {
        g_mount_operation_set_domain(op, vfs.GetCodePage().c_str());
        Reply(op, G_MOUNT_OPERATION_HANDLED);
        return;
    }
    if (HasPrefix(message, "ca file path")) {
        const char* url = message + strlen("ca file path");
        if (*url != '\0') ++url;  // one separator
        std::string hostPort;
        if (Utils::GetHostWithPort(url, hostPort)) {
            std::string entry = Utils::GetCertPathFromURL(hostPort);
            bool system = !entry.empty() && Utils::isTrustRootCA(entry.c_str());
            g_mount_operation_set_domain(op, system ? kSystemCABundle : "");
        }
        Reply(op, G_MOUNT_OPERATION_HANDLED);
        return;
    }
    if (HasPrefix(message, "proxy url")) {
        const char* colon = strchr(message, ':');
        if (colon == nullptr) {
            Reply(op, G_MOUNT_OPERATION_HANDLED);
            return;
        }
        std::string url = colon + 1, base;
        if (!Utils::GetBaseURI(url.c_str(), base, false)) {
            VFS_LOGE("Failed to parse %s", url.c_str());
            Reply(op, G_MOUNT_OPERATION_HANDLED);
            return;
        }
        std::string proxyAddr, proxyCred;
        ProxyFor(base, proxyAddr, proxyCred);
        if (!proxyAddr.empty()) {
            char cred[2048] = {0};
            char addr[2048] = {0};
            snprintf(cred, sizeof(cred), "%s", proxyCred.c_str());
            snprintf(addr, sizeof(addr), "%s", proxyAddr.c_str());
            Wipe(proxyCred);
            if (HasPrefixNoCase(url, "http://") || HasPrefixNoCase(url, "dav://") || HasPrefixNoCase(url, "https://") ||
                HasPrefixNoCase(url, "davs://")) {
                char domain[2048] = {0};
                if (cred[0] != '\0')
                    snprintf(domain, sizeof(domain), "%s@%s", cred, addr);
                else
                    snprintf(domain, sizeof(domain), "%s", addr);
                g_mount_operation_set_domain(op, domain);
                explicit_bzero(domain, sizeof(domain));
            } else {
                VFS_LOGE("Unknow protocol %s", url.c_str());
            }
            explicit_bzero(cred, sizeof(cred));
        }
        Wipe(proxyCred);
        Reply(op, G_MOUNT_OPERATION_HANDLED);
        return;
    }
    if (mop->proxyAsks >= 2) {
        // Two proxy logins were refused: stop here.
        if (wantsUser || wantsPass) VFS_SET_ERR(VFS_ERR_PROXY_AUTH_FAILED);
        Reply(op, G_MOUNT_OPERATION_ABORTED);
        return;
    }
    if (HasPrefix(message, "proxy password")) {
        mop->proxyAsks++;
        // The proxy login goes only where the proxy is used: a location whose host the proxy
        // settings leave out (or that has no proxy at all) never gets it, whatever the backend asks.
        std::string base, proxyAddr, proxyCred;
        if (Utils::GetBaseURI(vfs.GetURI().c_str(), base, false)) {
            ProxyFor(base, proxyAddr, proxyCred);
        }
        Wipe(proxyCred);
        if (proxyAddr.empty()) {
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            Reply(op, G_MOUNT_OPERATION_ABORTED);
            return;
        }
        char cred[4096] = {0};
        if (g_proxy.fetched) {
            snprintf(cred, sizeof(cred), "%s", g_proxy.cred.c_str());
        } else if (VELMProxyGetAuth(cred, sizeof(cred)) != 1) {
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            Reply(op, G_MOUNT_OPERATION_ABORTED);
            return;
        }
        cred[sizeof(cred) - 1] = '\0';
        if (cred[0] != '\0') {
            std::string all = cred;
            size_t colon = all.find(':');
            std::string user = all.substr(0, colon).substr(0, 2047);
            std::string pass = colon == std::string::npos ? std::string() : all.substr(colon + 1).substr(0, 2047);
            if (!user.empty() && wantsUser) g_mount_operation_set_username(op, user.c_str());
            if (!pass.empty() && wantsPass) g_mount_operation_set_password(op, pass.c_str());
            explicit_bzero(&all[0], all.size());
            if (!pass.empty()) explicit_bzero(&pass[0], pass.size());
        }
        explicit_bzero(cred, sizeof(cred));
        Reply(op, G_MOUNT_OPERATION_HANDLED);
        return;
    }

    // The account's login.
    mop->credentialAsks++;
    std::string user = vfs.GetUser();
    if (mop->credentialAsks == 1 && (flags & G_ASK_PASSWORD_ANONYMOUS_SUPPORTED) && user.empty()) {
        g_mount_operation_set_anonymous(op, TRUE);
        Reply(op, G_MOUNT_OPERATION_HANDLED);
        return;
    }
    if (mop->credentialAsks > 1) {
        // The backend refused what it was given.
        if (wantsUser)
            VFS_SET_ERR(VFS_ERR_AUTH_FAILED);
        else if (wantsPass)
            VFS_SET_ERR(VFS_ERR_WRONG_PASSWORD);
        Reply(op, G_MOUNT_OPERATION_ABORTED);
        return;
    }
    if (!user.empty() && wantsUser) g_mount_operation_set_username(op, user.c_str());
    std::string pass = vfs.GetPass();
    if (!pass.empty() && wantsPass) g_mount_operation_set_password(op, pass.c_str());
    if (!pass.empty()) explicit_bzero(&pass[0], pass.size());
    Reply(op, G_MOUNT_OPERATION_HANDLED);
}

void AskQuestionCB(GMountOperation* op, const char* message, const char** choices, gpointer data) {
    VFSMountOperaion* mop = static_cast<VFSMountOperaion*>(data);
    if (message == nullptr) {
        VFS_LOGE("No messages");
        VFS_SET_ERR(VFS_ERR_UNKNOWN);
        Reply(op, G_MOUNT_OPERATION_ABORTED);
        return;
    }
    std::string stockIdentity;
    bool stock = StockIdentity(message, stockIdentity);
    if (HasPrefix(message, "identity") || stock) {
        if (mop != nullptr && mop->vfs != nullptr && mop->vfs->GetForce()) {
            g_mount_operation_set_choice(op, 0);
            Reply(op, G_MOUNT_OPERATION_HANDLED);
            return;
        }
        const char* colon = strchr(message, ':');
        if (stock) {
            _strIdentity = stockIdentity;
            VFS_SET_ERR(VFS_ERR_HOST_UNVERIFIED);
        } else if (colon != nullptr) {
            _strIdentity = colon + 1;
            VFS_SET_ERR(VFS_ERR_HOST_UNVERIFIED);
        } else {
            VFS_LOGE("no identity information, %s", message);
            VFS_SET_ERR(VFS_ERR_UNKNOWN);
        }
        Reply(op, G_MOUNT_OPERATION_ABORTED);
        return;
    }
    if (HasPrefix(message, "ip change")) {
        g_mount_operation_set_choice(op, 0);
        Reply(op, G_MOUNT_OPERATION_HANDLED);
        return;
    }
    VFS_LOGE("%s", message);
    VFS_SET_ERR(VFS_ERR_UNKNOWN);
    Reply(op, G_MOUNT_OPERATION_ABORTED);
}

void RecordMountResult(VFSMountOperaion* op, const GError* error) {
    if (error == nullptr) {
        VFS_SET_ERR(VFS_ERR_NONE);
        return;
    }
    VFS* vfs = op != nullptr ? op->vfs : nullptr;
    std::string where = vfs != nullptr ? LogURI(*vfs) : std::string();
    bool gioDomain = error->domain == G_IO_ERROR;
    if (gioDomain && error->code == G_IO_ERROR_ALREADY_MOUNTED) {
        VFS_SET_ERR(VFS_ERR_NONE);
        return;
    }
    if (gioDomain && (error->code == G_IO_ERROR_FAILED_HANDLED || error->code == G_IO_ERROR_CANCELLED)) {
        // A dialogue callback that aborted has recorded its reason already.
        if (GetError() == VFS_ERR_NONE) VFS_SET_ERR(VFS_ERR_FAILED);
        VFS_LOGE("Unable to access %s", where.c_str());
        VFS_LOGE("Error: [%d, %d], %s", GetError(), error->code, error->message ? error->message : "");
        return;
    }
    VFS_LOGE("Unable to access %s", where.c_str());
    VFS_LOGE("Error: [%d, %d], %s", GetError(), error->code, error->message ? error->message : "");
    VFS_SET_ERR(MapGioCode(error->code, vfs != nullptr ? LocationScheme(*vfs) : std::string()));
    const char* msg = error->message != nullptr ? error->message : "";
    if (HasPrefix(msg, "identity:")) {
        _strIdentity = msg + strlen("identity:");
        VFS_SET_ERR(VFS_ERR_HOST_UNVERIFIED);
    }
    if (strcmp(msg, "Login dialog cancelled") == 0) VFS_SET_ERR(VFS_ERR_HOST_UNVERIFIED);
    if (strcmp(msg, "Identification is wrong") == 0) VFS_SET_ERR(VFS_ERR_HOST_KEY_CHANGED);
    if (strcmp(msg, "Not a WebDAV enabled share") == 0) VFS_SET_ERR(VFS_ERR_SERVER_REFUSED);
}

void RecordUnmountResult(VFSMountOperaion* op, const GError* error) {
    if (error == nullptr || error->code == G_IO_ERROR_FAILED_HANDLED || error->code == G_IO_ERROR_NOT_MOUNTED) {
        VFS_SET_ERR(VFS_ERR_NONE);
        return;
    }
    VFS* vfs = op != nullptr ? op->vfs : nullptr;
    VFS_LOGE("Unable to unmount location uri %s, [%d], %s", vfs != nullptr ? LogURI(*vfs).c_str() : "", error->code,
             error->message ? error->message : "");
    // Still mounted: a failure, whatever the error state held before.
    VFS_SET_ERR(VFS_ERR_FAILED);
}

void MountDoneCB(GObject* source, GAsyncResult* result, gpointer data) {
    VFSMountOperaion* op = static_cast<VFSMountOperaion*>(data);
    if (op == nullptr) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return;
    }
    GError* error = nullptr;
    g_file_mount_enclosing_volume_finish(G_FILE(source), result, &error);
    RecordMountResult(op, error);
    if (error != nullptr) g_error_free(error);
    if (op->loop != nullptr) g_main_loop_quit(op->loop);
}

void UnmountDoneCB(GObject* source, GAsyncResult* result, gpointer data) {
    VFSMountOperaion* op = static_cast<VFSMountOperaion*>(data);
    if (op == nullptr) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return;
    }
    GError* error = nullptr;
    g_mount_unmount_with_operation_finish(G_MOUNT(source), result, &error);
    g_object_unref(source);
    RecordUnmountResult(op, error);
    if (error != nullptr) g_error_free(error);
    if (op->loop != nullptr) g_main_loop_quit(op->loop);
}

// ---------------------------------------------------------------------------------------
// Mount and unmount

bool VFS::Mount() {
    if (_pPrivate == nullptr) {
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        return false;
    }
    LocationParts parts;
    std::string gioURI, plainURI;
    if (!SplitLocationURI(GetURI(), parts) || !BuildGioURI(*this, true, true, gioURI) ||
        !BuildGioURI(*this, false, true, plainURI)) {
        VFS_LOGE("Wrong uri, %s", LogURI(*this).c_str());
        VFS_SET_ERR(VFS_ERR_SERVER_UNREACHABLE);
        return false;
    }
    std::string scheme = Lower(parts.scheme);
    if (scheme == "davs") {
        std::string user = GetUser().empty() ? parts.user : GetUser(), pass = GetPass();
        bool ok = Utils::SSLVerifyPeer(user.c_str(), pass.c_str(), plainURI.c_str(), GetForce());
        if (!pass.empty()) explicit_bzero(&pass[0], pass.size());
        if (!ok) {
            VFS_LOGE("Failed to verify peer ssl CA");
            return false;
        }
    }
    if (scheme == "sftp" && GetForce()) {
        unsigned actor = GetActorUID();
        char knownHosts[4096];
        snprintf(knownHosts, sizeof(knownHosts), Paths::kKnownHostsFmt, actor);
        std::string host;
        if (Server::GetSFTPHost(gioURI.c_str(), host) && !Session::RemoveKnownHost(actor, knownHosts, host))
            VFS_LOGE("Failed to rmove ssh key %s, errno=%X, %m", knownHosts, VLIBCErrGet());
    }

    if (!Utils::LockMnt(true)) {
        VFS_LOGE("Fail to lock mnt");
        return false;
    }
    bool ok = false;
    {
        ChildWaitScope sigchld;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            VFS_LOGE("Failed to create pipe");
        } else {
            // Root reads the proxy settings; the child, the user, cannot.
            FetchProxyAnswer(gioURI);
            Session::UserChild spec;
            spec.uid = GetActorUID();
            spec.failStatus = VFS_ERR_NOT_PERMITTED;
            spec.closeFirst = fds[0];
            const int wfd = fds[1];
            pid_t pid = Session::ForkUserChild(
                spec, [&]() -> int { MountChild(*this, gioURI, wfd); }, VLIBCProcFork);
            ForgetProxyAnswer();
            close(fds[1]);
            if (pid < 0) {
                close(fds[0]);
            } else {
                char buf[kPipeReadMax + 1] = {0};
                ssize_t n;
                do {
                    n = read(fds[0], buf, kPipeReadMax);
                } while (n < 0 && errno == EINTR);
                close(fds[0]);
                std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
                int status = 0;
                bool waited = WaitUserChild(pid, status);
                bool reaped = !waited && errno == ECHILD;
                if (waited && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                    int code = WEXITSTATUS(status);
                    VFS_SET_ERR(static_cast<__tag_vfs_err_>(code));
                    if (code == VFS_ERR_HOST_UNVERIFIED && !text.empty()) {
                        size_t tab = text.find('\t');
                        std::string host = text.substr(0, tab);
                        std::string fp = tab == std::string::npos ? host : text.substr(tab + 1);
                        fp = fp.substr(0, fp.find('\t'));
                        Json::Value detail(Json::objectValue);
                        detail["host"] = host;
                        detail["fingerprint"] = fp;
                        VFSSetJson(detail);
                    }
                } else if ((waited && WIFEXITED(status)) || reaped) {
                    Json::Value reply;
                    if (VJson::fromString(reply, text)) {
                        std::string path;
                        if (reply.isObject() && reply["uri_path"].isString()) path = reply["uri_path"].asString();
                        SetPath(path.c_str(), nullptr);
                        if (reply.isObject() && reply["mount_root"].isString())
                            SetFullPath(reply["mount_root"].asCString());
                    }
                    ok = true;
                }
            }
        }
    }
    Utils::UnLockMnt();
    return ok;
}

bool VFS::UnMount() {
    if (_pPrivate == nullptr) {
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        return false;
    }
    if (!Utils::LockMnt(true)) {
        VFS_LOGE("Fail to lock unmmount");
        return false;
    }
    bool ok = false;
    {
        ChildWaitScope sigchld;
        std::string proxyURI;
        if (BuildGioURI(*this, false, false, proxyURI)) FetchProxyAnswer(proxyURI);
        Session::UserChild spec;
        spec.uid = GetActorUID();
        spec.failStatus = VFS_ERR_NOT_PERMITTED;
        spec.asRootFirst = [this] {
            UnmountChildAsRoot(*this);
        };
        pid_t pid = Session::ForkUserChild(
            spec, [&]() -> int { UnmountChild(*this); }, VLIBCProcFork);
        ForgetProxyAnswer();
        if (pid > 0) {
            int status = 0;
            if (!WaitUserChild(pid, status)) {
                ok = errno == ECHILD;
            } else if (WIFEXITED(status)) {
                int code = WEXITSTATUS(status);
                if (code != 0) VFS_SET_ERR(static_cast<__tag_vfs_err_>(code));
                ok = code == 0;
            }
        }
    }
    Utils::UnLockMnt();
    return ok;
}

}  // namespace VELMVFS
