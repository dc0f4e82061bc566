// The check that a local path handed to root lies inside a user's own FUSE folder.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace VELMVFS {
namespace Utils {

// Whether path, taken apart lexically ("." and empty names dropped, any ".." refused), names
// something strictly below uid's FUSE folder. normal receives the cleaned path. Paths that a
// lookup hands to root (stat, access, xattr) pass this first: a record or a daemon answer
// naming anything else is refused.
bool BelowFuseFolder(unsigned int uid, const std::string& path, std::string& normal);

// The check that every lookup applies before it hands path on: in a process running as root
// for a NAS user (uid not 0), BelowFuseFolder; a process of the user itself, or root acting
// for itself, reaches nothing more through the path than it could already, and gets it as is.
bool LookupPathAllowed(unsigned int uid, const std::string& path, std::string& out);

// Root's look at a path in the acting user's FUSE folder: the path (checked as
// LookupPathAllowed does) is resolved from the user's FUSE folder, reached through root's and
// the user's own folders only, with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS; a name-by-name O_NOFOLLOW walk where openat2 is missing), and the act
// works on that descriptor. No link that the user's FUSE server serves is ever followed, so
// root learns nothing about a file the user could not see itself. In a process of the user's
// own (or root acting for itself) they are the plain calls. -1 with errno on failure.
// uid is the user acting (GetActorUID in the cloud clients).
int FuseStat(unsigned uid, const std::string& path, struct stat64* st);
ssize_t FuseGetXattr(unsigned uid, const std::string& path, const char* name, void* value, size_t size);
int FuseSetXattr(unsigned uid, const std::string& path, const char* name, const void* value, size_t size, int flags);
// Whether the path exists (as access(F_OK)).
bool FuseExists(unsigned uid, const std::string& path);

}  // namespace Utils
}  // namespace VELMVFS
