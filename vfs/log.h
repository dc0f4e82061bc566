// The one logging convention of the library: "%s:%d " + text, with the short name of the
// source file (set per source by the build as VELMVFS_SOURCE) and the line.
#pragma once
#include <syslog.h>
#include "velmvfs/velmvfs_error.h"
#include "velm/platform.h"

#ifndef VELMVFS_SOURCE
#error "VELMVFS_SOURCE must name the source file (the build sets it)"
#endif

#define VFS_LOG(prio, fmt, ...) VFS_LOG_AS(VELMVFS_SOURCE, prio, fmt, ##__VA_ARGS__)
// The same under another source name (a line that names the public header it belongs to).
#define VFS_LOG_AS(source, prio, fmt, ...) syslog((prio), "%s:%d " fmt, (source), __LINE__, ##__VA_ARGS__)
#define VFS_LOGE(fmt, ...) VFS_LOG(LOG_ERR, fmt, ##__VA_ARGS__)
#define VFS_LOGI(fmt, ...) VFS_LOG(LOG_INFO, fmt, ##__VA_ARGS__)
#define VFS_LOGD(fmt, ...) VFS_LOG(LOG_DEBUG, fmt, ##__VA_ARGS__)

// Records an error code with this source and line in the process-wide error state.
#define VFS_SET_ERR(code) ::VELMVFS::VFSSetErrEx((code), VELMVFS_SOURCE, __LINE__)
// Sets the platform error number with this source and line.
#define VFS_SET_VELMERR(num) VLIBCErrSetEx((num), VELMVFS_SOURCE, __LINE__)

// A platform error as "[0x%04X %s:%d]".
#define VELMERR_FMT "[0x%04X %s:%d]"
#define VELMERR_ARGS VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()
