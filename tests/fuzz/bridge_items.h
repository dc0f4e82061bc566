// The one driver of the bridge's item-parser targets: each item of a JSON answer (an array, or
// the one object) goes through the provider's parser, and each record it makes through the
// cache. Included after the provider's bridge source, whose file-local parser the target
// reaches.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

template <typename Fill>
int FuzzBridgeItems(VELMCloud_Cache* cache, const uint8_t* data, size_t size, Fill fill) {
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
        if (fill(item, &record)) {
            VELMCloud_Cache_Entry_Add(cache, "/My Drive", record);
            VELMCloud_Cache_List_Add(cache, "/My Drive", 1, record);
        }
        g_object_unref(record);
    }
    VELMCloud_Cache_List_Remove(cache, "/My Drive");
    return 0;
}
