// Time, file, folder and code-page helpers of the runtime core.
#pragma once
#include <sys/time.h>

#include <string>

#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Utils {

// "YYYY-MM-DDTHH:MM:SS[.f{1,6}](Z|+HH:MM|+HHMM|-HH:MM|-HHMM)" to UTC seconds and
// microseconds. False (logged, out untouched) for any other text.
VELMVFS_API bool ParseRFC3339ToTime(const std::string& text, timeval& out);
// The UTC time as "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", or ".000Z" when the microseconds are 0.
VELMVFS_API bool ParseTimeToRFC3339(const timeval* time, std::string& out);
// Epoch seconds as "YYYY-MM-DDTHH:MM:SS.000Z" (UTC).
VELMVFS_API bool ParseEpochToRFC3339(long seconds, std::string& out);
// "Sat, 21 Aug 2010 22:31:20 +0000" to epoch seconds.
VELMVFS_API bool ParseDropboxTimeToEcho(const std::string& text, long& out);

// The first line of a file without its newline. False for a missing (not logged),
// unreadable or empty file.
VELMVFS_API bool GetFileLine(const char* path, std::string& line);
// Writes text and a newline as the whole content of path (mode 0600 when created), under a
// non-blocking write lock; missing parent folders are created. A file that another process
// holds locked is left alone and the result is true. Symbolic links, non-regular files and
// files with several links are refused.
VELMVFS_API bool CreateFile(const char* path, const char* text);
// CreateFile with the pid in decimal.
VELMVFS_API bool CreatePidFile(const char* path, int pid);

// mkdir -p, one component at a time. mode (unsigned)-1: 0777 under the umask; any other
// mode is applied exactly. uid and gid both (unsigned)-1: owners unchanged; otherwise each
// created folder gets them ((unsigned)-1 meaning the effective ID). A non-folder in the way
// is removed when replace is non-zero. 0 on success; -1 with the platform error number set
// (0x0D00 null/empty path, 0x0200 no memory, 0x0800 last component not a folder, 0xA100
// inner component not a folder, 0x3C00 mkdir failed). *end (when end is not null) points
// into szPath where the walk stopped.
VELMVFS_API int MkdirP(const char* szPath, char** end, int replace, unsigned uid, unsigned gid, unsigned mode);
// MkdirP as root (the effective user is restored afterwards); logs a failure. True when the
// folder exists at the end.
VELMVFS_API bool CreateFolder(const char* path, char** end, bool replace, unsigned uid, unsigned gid, unsigned mode);

// Owner name, group name and mode (stat's bits, or 100 x rwx digit when GIO gives no
// unix::mode) of a file, through GIO.
VELMVFS_API bool GetFileInfo(const char* path, std::string& user, std::string& group, unsigned& mode);

// text converted from code page `from` to `to` (at most 4096 bytes). On failure out = text
// unchanged and false; a null argument gives false and leaves out alone.
VELMVFS_API bool ConvString(std::string& out, const char* text, const char* from, const char* to);

}  // namespace Utils
}  // namespace VELMVFS
