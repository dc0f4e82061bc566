// String lists, string hashes, tokenizer, case-less UTF-8 comparison and the hidden-name test.
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <map>
#include <new>
#include <string>
#include "internal.h"

// ---- string lists ----------------------------------------------------------------------

PVLIBC_SZLIST VLIBCSzListAlloc(int capacity) {
    if (capacity <= 0) capacity = 1;
    PVLIBC_SZLIST list = static_cast<PVLIBC_SZLIST>(calloc(1, sizeof(VLIBC_SZLIST)));
    if (list == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->ppszItem = static_cast<char**>(calloc(static_cast<size_t>(capacity), sizeof(char*)));
    if (list->ppszItem == nullptr) {
        free(list);
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->nAlloc = capacity;
    return list;
}

void VLIBCSzListRemoveAll(PVLIBC_SZLIST list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->nItem; ++i)
        free(list->ppszItem[i]);
    list->nItem = 0;
}

void VLIBCSzListFree(PVLIBC_SZLIST list) {
    if (list == nullptr) return;
    VLIBCSzListRemoveAll(list);
    free(list->ppszItem);
    free(list);
}

const char* VLIBCSzListGet(const VLIBC_SZLIST* list, int index) {
    if (list == nullptr || index < 0 || index >= list->nItem) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->ppszItem[index];
}

int VLIBCSzListPush(PVLIBC_SZLIST list, const char* text) {
    if (list == nullptr || text == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (list->nItem >= list->nAlloc) {
        if (list->nAlloc > (1 << 28)) {
            VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        int grown = list->nAlloc * 2;
        char** items = static_cast<char**>(realloc(list->ppszItem, static_cast<size_t>(grown) * sizeof(char*)));
        if (items == nullptr) {
            VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        list->ppszItem = items;
        list->nAlloc = grown;
    }
    char* copy = strdup(text);
    if (copy == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    list->ppszItem[list->nItem] = copy;
    return list->nItem++;
}

int VLIBCSzListCaseFind(const VLIBC_SZLIST* list, const char* text) {
    if (list == nullptr || text == nullptr) return -1;
    for (int i = 0; i < list->nItem; ++i)
        if (strcasecmp(list->ppszItem[i], text) == 0) return i;
    return -1;
}

int VLIBCSzListFind(const VLIBC_SZLIST* list, const char* text) {
    if (list == nullptr || text == nullptr) return -1;
    for (int i = 0; i < list->nItem; ++i)
        if (strcmp(list->ppszItem[i], text) == 0) return i;
    return -1;
}

// ---- string hashes ---------------------------------------------------------------------

struct VLIBCSzHashImpl {
    std::map<std::string, std::string> map;
};

PVLIBC_SZHASH VLIBCSzHashAlloc(int capacity) {
    (void)capacity;  // the map grows as needed
    PVLIBC_SZHASH hash = new (std::nothrow) VLIBC_SZHASH;
    if (hash == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    hash->nItem = 0;
    hash->pImpl = new (std::nothrow) VLIBCSzHashImpl;
    if (hash->pImpl == nullptr) {
        delete hash;
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return hash;
}

void VLIBCSzHashFree(PVLIBC_SZHASH hash) {
    if (hash == nullptr) return;
    delete hash->pImpl;
    delete hash;
}

const char* VLIBCSzHashGet(const VLIBC_SZHASH* hash, const char* key) {
    if (hash == nullptr || hash->pImpl == nullptr || key == nullptr) return nullptr;
    auto it = hash->pImpl->map.find(key);
    return it == hash->pImpl->map.end() ? nullptr : it->second.c_str();
}

int VLIBCSzHashSet(PVLIBC_SZHASH hash, const char* key, const char* value) {
    if (hash == nullptr || hash->pImpl == nullptr || key == nullptr || value == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        hash->pImpl->map[key] = value;
    } catch (...) {
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    hash->nItem = static_cast<int>(hash->pImpl->map.size());
    return 0;
}

void VLIBCHashRemoveAll(PVLIBC_SZHASH hash) {
    if (hash == nullptr || hash->pImpl == nullptr) return;
    hash->pImpl->map.clear();
    hash->nItem = 0;
}

int VLIBCSzHashKeys(const VLIBC_SZHASH* hash, PVLIBC_SZLIST keys) {
    if (hash == nullptr || hash->pImpl == nullptr || keys == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int n = 0;
    for (const auto& kv : hash->pImpl->map) {
        if (VLIBCSzListPush(keys, kv.first.c_str()) < 0) return -1;
        ++n;
    }
    return n;
}

char* VLIBCStrTok(char* text, const char* delim, char** save) {
    if (delim == nullptr || save == nullptr) return nullptr;
    return strtok_r(text, delim, save);
}

// ---- case-less comparison ----------------------------------------------------------------

namespace {

// The comparison key of a text: its UTF-8 case folding, or its ASCII lower case when the text
// is not valid UTF-8.
std::string FoldKey(const char* text) {
    // ASCII folds to its lower case in both branches below; most keys are ASCII.
    std::string key(text);
    bool ascii = true;
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii) return key;
    if (g_utf8_validate(text, -1, nullptr)) {
        gchar* folded = g_utf8_casefold(text, -1);
        if (folded != nullptr) {
            std::string key(folded);
            g_free(folded);
            return key;
        }
    }
    key.assign(text);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace

int VLIBCUnicodeUTF8StrCaseCmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    std::string ka = FoldKey(a), kb = FoldKey(b);
    int r = ka.compare(kb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// ---- hidden names ------------------------------------------------------------------------

bool VELMEAIsHiddenFile(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (name[0] == '@') return true;  // "@eaDir", "@tmp", "@sharebin", ...
    static const char* const kExact[] = {"#recycle", "#snapshot", ".DS_Store", ".AppleDouble"};
    for (const char* n : kExact)
        if (strcmp(name, n) == 0) return true;
    static const char* const kCaseless[] = {"Thumbs.db", "desktop.ini"};
    for (const char* n : kCaseless)
        if (strcasecmp(name, n) == 0) return true;
    return false;
}
