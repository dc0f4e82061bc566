// Settings of the platform stand-in: file locations and names. Every value can be replaced
// at build time (-DVELM_PLATFORM_...=...); none is read from the environment.
#pragma once

// Key of the credential cipher: 32 random bytes, created on first use by root.
// Owner root, group VELM_PLATFORM_KEY_GID, mode 0640: the GVFS backends run as the user with
// group 100, and they must decipher the stored tokens and secrets.
#ifndef VELM_PLATFORM_KEY_FILE
#define VELM_PLATFORM_KEY_FILE "/usr/velm/etc/platform/crypt.key"
#endif
#ifndef VELM_PLATFORM_KEY_GID
#define VELM_PLATFORM_KEY_GID 100
#endif

// Name of the group whose members are the NAS administrators.
#ifndef VELM_PLATFORM_ADMIN_GROUP
#define VELM_PLATFORM_ADMIN_GROUP "administrators"
#endif

// Root-owned folder for the platform's own state (service requests, task records).
#ifndef VELM_PLATFORM_STATE_DIR
#define VELM_PLATFORM_STATE_DIR "/usr/velm/var/platform"
#endif
// One line per service start request ("<service>\n").
#ifndef VELM_PLATFORM_SERVICE_LOG
#define VELM_PLATFORM_SERVICE_LOG VELM_PLATFORM_STATE_DIR "/servicectl.log"
#endif
// Task records: <folder>/<task manager name>/<task id>.json.
#ifndef VELM_PLATFORM_TASK_DIR
#define VELM_PLATFORM_TASK_DIR VELM_PLATFORM_STATE_DIR "/tasks"
#endif

// Proxy settings, JSON {"enabled": bool, "address": "host:port", "username": "...",
// "password": "...", "bypass": ["host suffix", ...]}; ignored unless root-owned and not
// group- or world-writable. No file: no proxy.
#ifndef VELM_PLATFORM_PROXY_FILE
#define VELM_PLATFORM_PROXY_FILE "/usr/velm/etc/platform/proxy.json"
#endif
