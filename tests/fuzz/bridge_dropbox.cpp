// The bridge's item parser of this provider with any JSON answer: each item of the text (an
// array, or the one object) into a file record. The parser is file-local: its source is
// compiled into this program.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gvfs/gvfs_dropbox.cpp"  // NOLINT(bugprone-suspicious-include): reaches the file-local parser

namespace {
VELMCloud_Cache* gCache = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VELMCloud_Cache_CassLess_Init(&gCache);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value answer;
    if (!VJson::fromString(answer, std::string(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    Json::Value items(Json::arrayValue);
    if (answer.isArray()) {
        items = answer;
    } else {
        items.append(answer);
    }
    for (const Json::Value& item : items) {
        GFileInfo* record = g_file_info_new();
        bool ok = false;
        ok = FillDropboxFileInfo(item, &record);
        if (ok) {
            VELMCloud_Cache_Entry_Add(gCache, "/My Drive", record);
            VELMCloud_Cache_List_Add(gCache, "/My Drive", 1, record);
        }
        g_object_unref(record);
    }
    VELMCloud_Cache_List_Remove(gCache, "/My Drive");
    return 0;
}
