// The platform's jsoncpp extensions, as free functions (Debian's Json::Value cannot gain
// members): whole-file read and write, and text parse and write. None of them throws.
#pragma once
#include <sys/types.h>

#include <string>
#include <json/json.h>

namespace VJson {

// Reads and parses the whole file; false when it cannot be read or is not JSON.
bool fromFile(Json::Value& value, const std::string& path);
// Replaces path with the JSON text of value: a temporary file in the same folder gets mode and,
// unless both are -1, the owner uid:gid on its descriptor, is flushed and renamed over path, so
// a crash never leaves half a file and no symbolic link at path is followed. True on success.
bool toFile(const Json::Value& value, const std::string& path, mode_t mode = 0600, uid_t uid = static_cast<uid_t>(-1),
            gid_t gid = static_cast<gid_t>(-1));
// Parses JSON text; false (value untouched) when it is not JSON.
bool fromString(Json::Value& value, const std::string& text);
// The JSON text of value on one line.
std::string toString(const Json::Value& value);

}  // namespace VJson
