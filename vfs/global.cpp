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

}  // namespace VELMVFS

// ---------------------------------------------------------------------------------------
// Session start: the user's bus daemon, gvfsd and gvfsd-fuse under the mount lock.

#include <locale.h>

#include <string>

#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_session.h"
#include "vfs/session_internal.h"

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
    // The session is started with the user as effective user and root as effective group;
    // the identity of before comes back on every path.
    Identity::Scoped asUser(uid, 0);
    if (!asUser.Switched()) {
        VFS_LOGE("Faile to seteuid, %m");
        return false;
    }

    char uidText[32];
    snprintf(uidText, sizeof(uidText), "%u", uid);
    setenv("VELMVFS_UID", uidText, 1);
    std::string runtimeDir;
    GetRuntimeDir(runtimeDir);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);

    bool result = false;
    if (attachOnly && (DBUS::CheckDaemonDied() || GVFSD::CheckDaemonDied() || GVFSD_FUSE::CheckDaemonDied())) {
        result = true;
    } else if (!attachOnly && !Session::PrepareRuntimeFolder(uid)) {
        VFS_LOGE("Failed to prepare %s", runtimeDir.c_str());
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

    return result;
}

}  // namespace VELMVFS
