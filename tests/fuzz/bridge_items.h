// The one driver of the bridge's item-parser targets: each item of a JSON answer (an array, or
// the one object) goes through the provider's parser, and each record it makes through a
// case-less cache of its own: nothing is carried from one input to the next, so that a
// finding comes back from its input alone and a long run does not gather entries. Included
// after the provider's bridge source, whose file-local parser the target reaches.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// fill(cache, item, &record) is the provider's parser.
template <typename Fill>
int FuzzBridgeItems(const uint8_t* data, size_t size, Fill fill) {
    Json::Value answer;
    if (!VJson::fromString(answer, std::string(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    VELMCloud_Cache* cache = nullptr;
    if (!VELMCloud_Cache_CassLess_Init(&cache)) {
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
        if (fill(cache, item, &record)) {
            VELMCloud_Cache_Entry_Add(cache, "/My Drive", record);
            VELMCloud_Cache_List_Add(cache, "/My Drive", 1, record);
        }
        g_object_unref(record);
    }
    VELMCloud_Cache_List_Remove(cache, "/My Drive");
    VELMCloud_Cache_Destroy(&cache);
    return 0;
}
