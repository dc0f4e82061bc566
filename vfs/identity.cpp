// Identity changes: the switching primitives, the permanent drop to a user and the scoped
// temporary switch.
#include "vfs/identity.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velm/platform.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Identity {

Ids Effective() {
    return Ids{geteuid(), getegid()};
}

Triple ResUid() {
    uid_t r = 0, e = 0, s = 0;
    getresuid(&r, &e, &s);
    return Triple{(int)r, (int)e, (int)s};
}

Triple ResGid() {
    gid_t r = 0, e = 0, s = 0;
    getresgid(&r, &e, &s);
    return Triple{(int)r, (int)e, (int)s};
}

namespace {

// One change of the effective user (isUser) or group, checked and reported.
bool Step(bool isUser, unsigned id, SwitchObserver* observer, bool entering) {
    const char* what = isUser ? "resuid" : "resgid";
    const Triple before = isUser ? ResUid() : ResGid();
    const int rc = isUser ? setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(id), static_cast<uid_t>(-1))
                          : setresgid(static_cast<gid_t>(-1), static_cast<gid_t>(id), static_cast<gid_t>(-1));
    const unsigned now = isUser ? static_cast<unsigned>(geteuid()) : static_cast<unsigned>(getegid());
    if (rc != 0 || now != id) {
        const int err = rc != 0 ? errno : EPERM;
        if (observer != nullptr) observer->Failed(what, id, err, entering);
        errno = err;
        return false;
    }
    if (observer != nullptr) {
        const Triple after = isUser ? ResUid() : ResGid();
        if (after != before) observer->Changed(what, before, after);
    }
    return true;
}

// Root first when needed (only root may change the group, and an ordinary effective user
// may only become root again before it becomes somebody else), then the group, then the user.
bool MoveTo(unsigned uid, unsigned gid, SwitchObserver* observer, bool entering) {
    const uid_t targetUid = uid == kKeep ? geteuid() : static_cast<uid_t>(uid);
    const bool gidRight = gid == kKeep || getegid() == gid;
    if (geteuid() == targetUid && gidRight) return true;
    if (geteuid() != 0 && !Step(true, 0, observer, entering)) return false;
    if (!gidRight && !Step(false, gid, observer, entering)) return false;
    if (geteuid() != targetUid && !Step(true, targetUid, observer, entering)) return false;
    return geteuid() == targetUid && (gid == kKeep || getegid() == gid);
}

}  // namespace

bool SetEffective(unsigned uid, unsigned gid) {
    return MoveTo(uid, gid, nullptr, true);
}

bool Restore(const Ids& saved) {
    return MoveTo(saved.uid, saved.gid, nullptr, false);
}

void DropForGood(unsigned uid, int failStatus, bool log) {
    const gid_t group = kUsersGid;
    if (uid == 0) {
        if (log) VFS_LOGE("Failed to set uid %u, %m", uid);
        _exit(failStatus);
    }
    // Supplementary groups need root.
    if ((geteuid() != 0 && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) ||
        setgroups(1, &group) != 0 || setresgid(group, group, group) != 0) {
        if (log) VFS_LOGE("Failed to set gid 100, %m");
        _exit(failStatus);
    }
    if (setresuid(uid, uid, uid) != 0) {
        if (log) VFS_LOGE("Failed to set uid %u, %m", uid);
        _exit(failStatus);
    }
    // Root must be gone for good.
    if (setuid(0) != -1 || seteuid(0) != -1 || setresuid(0, 0, 0) != -1) {
        if (log) VFS_LOGE("Failed to set uid %u, root can be regained", uid);
        _exit(failStatus);
    }
    uid_t r, e, s;
    gid_t rg, eg, sg;
    gid_t groups[2];
    const int n = getgroups(2, groups);
    if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || getresgid(&rg, &eg, &sg) != 0 ||
        rg != group || eg != group || sg != group || n != 1 || groups[0] != group) {
        if (log) VFS_LOGE("Failed to set uid %u, %m", uid);
        _exit(failStatus);
    }
}

namespace {

// Variables of the caller that a user's program may see, by exact name or by prefix.
constexpr const char* kKeptNames[] = {"PATH", "LANG", "LANGUAGE", "TZ", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"};
constexpr const char* kKeptPrefixes[] = {"LC_", "G_", "GIO_", "GVFS_"};
// The session's own variables, as this process holds them.
constexpr const char* kSessionNames[] = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "VELMVFS_UID"};

bool Kept(const char* entry) {
    const char* eq = strchr(entry, '=');
    if (eq == nullptr) return false;
    const std::string name(entry, static_cast<size_t>(eq - entry));
    for (const char* k : kKeptNames) {
        if (name == k) return true;
    }
    for (const char* k : kSessionNames) {
        if (name == k) return true;
    }
    for (const char* p : kKeptPrefixes) {
        if (name.compare(0, strlen(p), p) == 0) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> UserEnvironment(unsigned uid) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (Kept(*e)) env.emplace_back(*e);
    }
    PVELM_USER user = nullptr;
    if (VELMUserGetByUID(static_cast<uid_t>(uid), &user) == 0 && user != nullptr) {
        if (user->szHome != nullptr) env.push_back(std::string("HOME=") + user->szHome);
        if (user->szName != nullptr) {
            env.push_back(std::string("USER=") + user->szName);
            env.push_back(std::string("LOGNAME=") + user->szName);
        }
        VELMUserFree(user);
    }
    return env;
}

std::vector<char*> EnvPointers(std::vector<std::string>& env) {
    std::vector<char*> out;
    out.reserve(env.size() + 1);
    for (std::string& e : env)
        out.push_back(&e[0]);
    out.push_back(nullptr);
    return out;
}

Scoped::Scoped(unsigned uid, unsigned gid, SwitchObserver* observer) : _saved(Effective()), _observer(observer) {
    const int savedErrno = errno;
    if (MoveTo(uid, gid, _observer, true)) {
        _switched = true;
        errno = savedErrno;
        return;
    }
    // Partly switched: back to where it started before anyone runs on.
    const int err = errno;
    Release();
    errno = err;
}

Scoped::~Scoped() {
    Release();
}

void Scoped::Release() {
    if (_released) return;
    _released = true;
    const int savedErrno = errno;
    if (!MoveTo(_saved.uid, _saved.gid, _observer, false)) {
        VFS_LOG(LOG_AUTH | LOG_CRIT, "Failed to restore uid %u gid %u, %m", static_cast<unsigned>(_saved.uid),
                static_cast<unsigned>(_saved.gid));
        abort();
    }
    errno = savedErrno;
}

}  // namespace Identity
}  // namespace VELMVFS
