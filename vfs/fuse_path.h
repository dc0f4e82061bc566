// The check that a local path handed to root lies inside a user's own FUSE folder.
#pragma once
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

}  // namespace Utils
}  // namespace VELMVFS
