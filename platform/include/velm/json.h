// The platform's jsoncpp extensions, as free functions (Debian's Json::Value cannot gain
// members): whole-file read and write, and text parse and write. None of them throws.
#pragma once
#include <string>
#include <json/json.h>

namespace VJson {

// Reads and parses the whole file; false when it cannot be read or is not JSON.
bool fromFile(Json::Value& value, const std::string& path);
// Writes the JSON text of value to path (created 0600 when new, truncated otherwise); true on success.
bool toFile(const Json::Value& value, const std::string& path);
// Parses JSON text; false (value untouched) when it is not JSON.
bool fromString(Json::Value& value, const std::string& text);
// The JSON text of value on one line.
std::string toString(const Json::Value& value);

}  // namespace VJson
