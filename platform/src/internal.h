// Helpers shared by the platform sources.
#pragma once
#include <string>
#include <sys/types.h>
#include "velm/vlibc.h"

#ifndef VELMPLATFORM_SOURCE
#define VELMPLATFORM_SOURCE "platform"
#endif
// Error numbers the platform sets for its own failures.
#define VLIBC_ERR_NONE 0x0000
#define VLIBC_ERR_BAD_PARAMETER 0x0D00
#define VLIBC_ERR_OUT_OF_MEMORY 0x0200
#define VLIBC_ERR_NOT_FOUND 0x0E00
#define VLIBC_ERR_ACCESS 0x1100
#define VLIBC_ERR_IO 0x0600
#define VLIBC_ERR_EXISTS 0x1A00
#define VLIBC_ERR_TIMEOUT 0x1B00
#define VLIBC_ERR_CRYPT 0x1C00
#define VLIBC_ERR_BUFFER_TOO_SMALL 0x1D00
#define VLIBC_ERR_EXEC 0x1E00
#define VLIBC_ERR_SYSTEM 0x8000

#define VLIBC_SET_ERR(num) VLIBCErrSetEx((num), VELMPLATFORM_SOURCE, __LINE__)

namespace velmplatform {

// Creates every missing folder of path (mode, owner root) without following symlinks in the
// created part; true when path is a folder afterwards.
bool MakeDirs(const std::string& path, mode_t mode);
// Replaces path with data through a temporary file in the same folder and rename; the new
// file gets mode and owner uid:gid (-1: unchanged). No symlink is followed.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid);
// Removes the temporary files of path that WriteFileAtomic writers left when they died.
// Reads a regular file (not through a symlink) of at most maxBytes; optionally requires it to
// be owned by root and not group/world-writable.
bool ReadFileSafe(const std::string& path, std::string& data, size_t maxBytes, bool rootOwned);
// A name that can serve as one path component.
bool IsSafeComponent(const std::string& name);

}  // namespace velmplatform
