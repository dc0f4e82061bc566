// Fixed locations of the library's files: the one home of every path constant.
// Per-user paths are printf formats taking the user ID (%u).
#pragma once
#include <sys/types.h>

namespace VELMVFS {
namespace Paths {

// A folder name with its mode (the owner is said where the name is listed).
struct Place {
    const char* name;
    mode_t mode;
};

// Profile stores and per-user settings.
constexpr const char* kEtcDir = "/usr/velm/etc/velmvfs";
constexpr const char* kUserEtcDirFmt = "/usr/velm/etc/velmvfs/%u";
constexpr const char* kServersConfFmt = "/usr/velm/etc/velmvfs/%u/servers.conf";
// The two store roots are root's, 0755; below them each user's folder is the user's, group
// 100, 0700.
constexpr mode_t kStoreRootMode = 0755;
constexpr mode_t kStoreUserMode = 0700;
constexpr const char* kConnectRootDir = "/var/tmp/velmvfs";
constexpr const char* kConnectDirFmt = "/var/tmp/velmvfs/%u";
constexpr const char* kConnectConfFmt = "/var/tmp/velmvfs/%u/connect.conf";
constexpr const char* kUserConf = "/usr/velm/etc/velmvfs/user.conf";
// Deployment table of the cloud applications' OAuth client secrets (root-owned JSON).
constexpr const char* kCloudClientsConf = "/usr/velm/etc/velmvfs/cloud_clients.conf";
// Box application settings: client identifier and enciphered client secret (root-owned).

// Trust store and SFTP host keys.
constexpr const char* kSslDirFmt = "/usr/velm/etc/velmvfs/%u/ssl";
constexpr const char* kSftpDirFmt = "/usr/velm/etc/velmvfs/%u/sftp";
constexpr const char* kKnownHostsFmt = "/usr/velm/etc/velmvfs/%u/sftp/known_hosts";
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// Per-user runtime folder and session files: the root is root's (0755); the user's folder and
// every folder below it the user's, group 100, 0700.
constexpr const char* kRuntimeRoot = "/var/tmp/user";
constexpr mode_t kRuntimeRootMode = 0755;
constexpr mode_t kRuntimeUserMode = 0700;
constexpr const char* kRuntimeDirFmt = "/var/tmp/user/%u";
constexpr const char* kDbusPidFmt = "/var/tmp/user/%u/dbus/dbus.pid";
constexpr const char* kDbusPathFmt = "/var/tmp/user/%u/dbus/dbus.path";
constexpr const char* kGvfsdPidFmt = "/var/tmp/user/%u/velmvfs/gvfsd.pid";
constexpr const char* kGvfsdFusePidFmt = "/var/tmp/user/%u/velmvfs/gvfsd-fuse.pid";
constexpr const char* kFuseDirFmt = "/var/tmp/user/%u/gvfs";
constexpr const char* kTaskDirFmt = "/var/tmp/user/%u/velmvfs/task";

// The per-user mount lock. The folders on the way below /tmp are root's; user/ is sticky and
// holds one folder per user (the user's, group 100, 0700) with the user's lock file (0600).
constexpr const char* kMntLockFmt = "/tmp/velmvfs/lock/user/%u/mnt.lock";
constexpr Place kMntLockShared[] = {{"velmvfs", 0755}, {"lock", 0755}, {"user", 01777}};
constexpr mode_t kMntLockUserMode = 0700;
constexpr mode_t kMntLockMode = 0600;

// The access settings' list locks: root's regular files (0600) in /tmp.
constexpr const char* kTmpDir = "/tmp";
constexpr mode_t kListLockMode = 0600;

// The GVFS protocol catalogue.
constexpr const char* kMountsDir = "/usr/share/gvfs/mounts";

}  // namespace Paths
}  // namespace VELMVFS
