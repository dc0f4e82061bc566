// The whole-file write of a JSON store around the platform's Json::Value::toFile, with the
// library's own temporary name so that the library cleans up after a writer that died.
#pragma once
#include <sys/types.h>

#include <string>

#include <json/json.h>

namespace VELMVFS {
namespace Utils {

// Writes value as the whole file path: the platform's toFile writes a temporary file of the
// library's own beside it (".<name>.<pid>.<tid>.tmp", reached through the folder's checked
// descriptor), which is then renamed over path. The temporary files of writers whose process
// has ended are removed first (a store's may hold enciphered passwords).
bool StoreToFile(const Json::Value& value, const std::string& path, mode_t mode, uid_t uid, gid_t gid);

}  // namespace Utils
}  // namespace VELMVFS
