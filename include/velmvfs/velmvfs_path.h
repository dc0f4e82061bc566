// Location URIs taken apart, and locations turned into local paths of the user's FUSE folder.
#pragma once
#include <string>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Utils {

// The text with its percent-escapes decoded and one trailing '/' removed when the decoded text has
// at least 3 characters; a null text gives "".
VELMVFS_API std::string DecodeURI(const char* text);
// base = scheme://[user@]host[:port] (decoded user and host, no default port, no trailing '/');
// rest = the input from the length of base on (the path with its leading '/', or "").
VELMVFS_API bool GetURIParts(const char* uri, std::string& base, std::string& rest);
// The base of the URI, with the user only when withUser is true.
VELMVFS_API bool GetBaseURI(const char* uri, std::string& base, bool withUser);
// The URI's scheme in lower case.
VELMVFS_API bool GetProtocol(const char* uri, std::string& scheme);
// The decoded host, and ":" port whenever the URI has a port (a known scheme's default included).
VELMVFS_API bool GetHostWithPort(const char* uri, std::string& hostPort);
// The local path of a location as GIO maps it (a plain path, or a mounted location's FUSE path).
// False when there is none; a path that climbs with ".." is refused.
VELMVFS_API bool GetFullPath(const char* uri, std::string& fullPath);
// The same lookup in a child that runs as uid with group 100. sub (the path on the server) is
// converted from UTF-8 to codepage unless codepage is empty or "UTF-8", appended to the URI, and
// handed back converted in subOut (only when not empty). pathOut = the local path. Any failure,
// a lookup that finds nothing included, gives false with pathOut empty (a null uri touches nothing).
VELMVFS_API bool GetFullPath(unsigned int uid, const char* uri, const char* sub, const char* codepage,
                             std::string& subOut, std::string& pathOut);

}  // namespace Utils
}  // namespace VELMVFS
