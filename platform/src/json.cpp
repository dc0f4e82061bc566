#include "velm/json.h"

#include "internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <sstream>

namespace VJson {

bool fromString(Json::Value& value, const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
        return false;
    }
    value = std::move(parsed);
    return true;
}

std::string toString(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool fromFile(Json::Value& value, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return fromString(value, text);
}

bool toFile(const Json::Value& value, const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    builder["emitUTF8"] = true;
    return velmplatform::WriteFileAtomic(path, Json::writeString(builder, value) + "\n", mode, uid, gid);
}

}  // namespace VJson
