// The platform's jsoncpp extensions: whole-file read and write, text parse and write.
#pragma once
#include <sys/types.h>

#include <string>
#include <json/json.h>

namespace VJson {
bool fromFile(Json::Value& value, const std::string& path);
bool toFile(const Json::Value& value, const std::string& path, mode_t mode = 0600, uid_t uid = static_cast<uid_t>(-1),
            gid_t gid = static_cast<gid_t>(-1));
bool fromString(Json::Value& value, const std::string& text);
std::string toString(const Json::Value& value);
}  // namespace VJson
