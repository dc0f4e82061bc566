// Process-wide error state.
#include "vfs/log.h"

namespace VELMVFS {

namespace {
struct VFSErrorState {
    __tag_vfs_err_ code = VFS_ERR_NONE;
    const char* file = nullptr;
    int line = 0;
    Json::Value json = Json::Value(Json::objectValue);
};
VFSErrorState g_errorState;
}  // namespace

void VFSSetErrEx(__tag_vfs_err_ code, const char* file, int line) {
    g_errorState.code = code;
    g_errorState.file = file;
    g_errorState.line = line;
}

void ResetError() {
    g_errorState.code = VFS_ERR_NONE;
    g_errorState.file = nullptr;
    g_errorState.line = 0;
}

__tag_vfs_err_ GetError() {
    return g_errorState.code;
}
const char* GetErrorFile() {
    return g_errorState.file;
}
int GetErrorLine() {
    return g_errorState.line;
}
void VFSSetJson(Json::Value json) {
    g_errorState.json = std::move(json);
}
void VFSGetJson(Json::Value& json) {
    json = g_errorState.json;
}

}  // namespace VELMVFS

// ---------------------------------------------------------------------------------------
// Acting user, per-user environment and identity switching.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "velmvfs/velmvfs_global.h"
#include "vfs/identity.h"
#include "vfs/paths.h"

namespace VELMVFS {

unsigned int GetActorUID() {
    uid_t euid = geteuid();
    if (euid != 0) return static_cast<unsigned int>(euid);
    const char* text = getenv("VELMVFS_UID");
    if (text == nullptr) return 0;
    return static_cast<unsigned int>(strtoll(text, nullptr, 10));
}

void GetRuntimeDir(std::string& out) {
    char buf[4096];
    snprintf(buf, sizeof(buf), Paths::kRuntimeDirFmt, GetActorUID());
    out = buf;
}

bool InitEnv(const char* uidText, const char* busAddress) {
    if (uidText == nullptr || busAddress == nullptr) return false;
    setenv("VELMVFS_UID", uidText, 1);
    std::string runtimeDir;
    GetRuntimeDir(runtimeDir);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress, 1);
    return true;
}

namespace Identity {

Ids Effective() {
    return Ids{geteuid(), getegid()};
}

namespace {
bool SetEuid(uid_t uid) {
    return geteuid() == uid || setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0;
}
bool SetEgid(gid_t gid) {
    return getegid() == gid || setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0;
}
}  // namespace

bool SetEffective(unsigned uid, unsigned gid) {
    const bool uidRight = uid == kKeep || geteuid() == uid;
    const bool gidRight = gid == kKeep || getegid() == gid;
    if (uidRight && gidRight) return true;
    const uid_t targetUid = uid == kKeep ? geteuid() : static_cast<uid_t>(uid);
    // Only root may change the group, and an ordinary effective user may only become root
    // again (its real or saved user is 0) before it becomes somebody else.
    if (geteuid() != 0 && !SetEuid(0)) return false;
    if (gid != kKeep && !SetEgid(gid)) return false;
    return SetEuid(targetUid);
}

bool Restore(const Ids& saved) {
    if (geteuid() == saved.uid && getegid() == saved.gid) return true;
    if (geteuid() != 0 && geteuid() != saved.uid && !SetEuid(0)) return false;
    if (getegid() != saved.gid) {
        if (geteuid() != 0 && !SetEuid(0)) return false;
        if (!SetEgid(saved.gid)) return false;
    }
    return SetEuid(saved.uid);
}

}  // namespace Identity
}  // namespace VELMVFS

// ---------------------------------------------------------------------------------------
// Session start: the user's bus daemon, gvfsd and gvfsd-fuse under the mount lock.

#include <locale.h>

#include <string>

#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_session.h"

namespace VELMVFS {

bool _blInitGlobalDone = false;

namespace {
// The user whose session this process brought up (valid once _blInitGlobalDone is set).
unsigned g_initGlobalUid = 0;
}  // namespace

bool InitGlobal(unsigned int uid, bool attachOnly) {
    if (!VELMCVOSIsPrivilegedMode()) {
        VFS_LOGE("not support VFS in CVOS");
        return false;
    }
    if (!attachOnly && _blInitGlobalDone) {
        if (uid == g_initGlobalUid) {
            return true;
        }
        // This process's environment and bus belong to the first user: another user's
        // mount must not run in that session.
        VFS_LOGE("Session of uid=%u already serves this process, refusing uid=%u", g_initGlobalUid, uid);
        VFS_SET_ERR(VFS_ERR_NOT_PERMITTED);
        return false;
    }
    setlocale(LC_ALL, "");
    const uid_t e0 = geteuid();
    if (e0 != uid) {
        (void)seteuid(uid);
    }
    const gid_t g0 = getegid();
    (void)setegid(0);

    char uidText[32];
    snprintf(uidText, sizeof(uidText), "%u", uid);
    setenv("VELMVFS_UID", uidText, 1);
    std::string runtimeDir;
    GetRuntimeDir(runtimeDir);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);

    bool result = false;
    if (attachOnly && (DBUS::CheckDaemonDied() || GVFSD::CheckDaemonDied() || GVFSD_FUSE::CheckDaemonDied())) {
        result = true;
    } else if (!Utils::LockMnt(true)) {
        VFS_LOGE("Failed to lock %m");
    } else {
        bool up = DBUS::Init() && GVFSD::Init() && GVFSD_FUSE::Init();
        Utils::UnLockMnt();
        if (up) {
            if (!_blInitGlobalDone) {
                g_initGlobalUid = uid;
            }
            _blInitGlobalDone = true;
            result = true;
        }
    }

    (void)seteuid(0);
    if (setegid(g0) != 0) {
        VFS_LOGE("Faile to setegid, %m");
    }
    if (seteuid(e0) != 0) {
        VFS_LOGE("Faile to seteuid, %m");
    }
    return result;
}

}  // namespace VELMVFS
