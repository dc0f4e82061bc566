// Helpers shared by the platform sources.
#pragma once
#include <string>
#include <sys/types.h>
#include "velm/vlibc.h"

#ifndef VELMPLATFORM_SOURCE
#define VELMPLATFORM_SOURCE "platform"
#endif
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
