// The readers of stored files with any content: a user's saved profiles and live connections,
// the access settings (user.conf) and the protocol catalogue. The first byte chooses the file,
// the rest is its content. Runs only inside the test isolation: the files are its private
// copies (the catalogue folder gets a private tmpfs here).
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_cfg.h"
#include "velmvfs/velmvfs_protocol.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/paths.h"

namespace {

unsigned gUid = 0;
std::string gProfiles, gConnections;

// Replaces the file's content and keeps its owner and mode (a new file: root's, 0644).
bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

void Die(const char* what) {
    fprintf(stderr, "stored_files: %s\n", what);
    exit(2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* isolated = getenv("VELMTEST_ISOLATED");
    if (!isolated || strcmp(isolated, "1") != 0) {
        Die("run me through tests/harness/isolate");
    }
    const passwd* pw = getpwnam("velmuser1");
    if (!pw) {
        Die("no test user");
    }
    gUid = pw->pw_uid;
    using namespace VELMVFS::Server;
    // Both stores exist with their files as the library makes them.
    Json::Value empty(Json::objectValue);
    for (auto mode : {VFS_CONFIG_MODE_PROFILE, VFS_CONFIG_MODE_CONNECT}) {
        std::string path;
        if (!CfgCheckPath(gUid, mode) || !CfgGetPath(gUid, mode, path) ||
            !CfgAccess(gUid, mode, VFS_CONFIG_ACTION_WRITE, empty)) {
            Die("cannot make the stores");
        }
        (mode == VFS_CONFIG_MODE_PROFILE ? gProfiles : gConnections) = path;
    }
    if (mount("tmpfs", VELMVFS::Paths::kMountsDir, "tmpfs", 0, "mode=0755") != 0) {
        Die("cannot mount the catalogue folder");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    using namespace VELMVFS::Server;
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    Json::Value out;
    std::string text;
    switch (which) {
        case 0:
        case 3: {
            const auto mode = which == 3 ? VFS_CONFIG_MODE_CONNECT : VFS_CONFIG_MODE_PROFILE;
            if (WriteFile(which == 3 ? gConnections : gProfiles, data, size)) {
                (void)CfgAccess(gUid, mode, VFS_CONFIG_ACTION_READ, out);
                (void)CfgGetByID(gUid, mode, "fuzz-id", out);
                (void)CfgGetByKey(gUid, mode, "protocol", "sftp", out);
                (void)CfgIsFull(gUid, mode, "sftp");
            }
            break;
        }
        case 1:
            if (WriteFile(VELMVFS::Paths::kUserConf, data, size)) {
                (void)VELMVFS::Cfg::CheckPermissionByUID(gUid, VELMVFS::Cfg::VFS_USER_CONFIG_CHECK_SETTINGS, "sftp");
                VELMVFS::Cfg::VFSUser users;
                std::string type;
                (void)users.GetUserEnabledType(type);
                (void)users.Get(gUid, out);
            }
            break;
        case 2:
            if (WriteFile(std::string(VELMVFS::Paths::kMountsDir) + "/sftp.mount", data, size)) {
                (void)VELMVFS::Protocol::GetProtocol("sftp", out);
                (void)VELMVFS::Protocol::GetByKey("sftp", "DefaultPort", text);
                (void)VELMVFS::Protocol::ListProtocol(out);
            }
            break;
        default:
            break;
    }
    return 0;
}
