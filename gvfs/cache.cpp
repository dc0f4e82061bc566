// Metadata cache of a mounted cloud folder: file records by full path, the children and display
// names of each listed folder and the paths recently found absent, behind one recursive mutex.
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "gvfs/cache_internal.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_gvfs.h"

// Key order of every cache of the process: 0 bytewise, 1 case-less (UTF-8). Written only by
// the two constructors.
static unsigned char _gblCacheCaseLess = 0;

namespace {

// Stamps older than this (seconds) are swept by VELMCloud_Cache_Entry_Clean. Every map is
// compared in its own unit, so the limit is eight hours for each of them.
const int64_t kCleanLimitSec = 28800;
const uint64_t kCleanLimitUsec = static_cast<uint64_t>(kCleanLimitSec) * 1000000ULL;
const uint64_t kAbsentLifeUsec = 1000000ULL;

std::atomic<int64_t> gClockOffsetUsec{0};

int64_t NowSec() {
    return static_cast<int64_t>(time(nullptr)) + gClockOffsetUsec.load() / 1000000;
}

uint64_t NowUsec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000LL + static_cast<int64_t>(tv.tv_usec);
    return static_cast<uint64_t>(us + gClockOffsetUsec.load());
}

uint64_t AbsDiff(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}
int64_t AbsDiff(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

namespace {

// The case-less order is the platform's VLIBCUnicodeUTF8StrCaseCmp. Where both keys begin with
// plain ASCII the library compares that much itself: A-Z fold to a-z and the folded bytes
// compare as unsigned. A difference inside the leading ASCII runs of both keys decides the
// pair; so does the length when both keys are plain ASCII throughout. Every other pair (equal
// up to the first byte of 0x80 or more in either key) goes to the platform, so mixed pairs such
// as "STRASSE" and "straße" keep the platform's equality. The order stays one strict weak order
// only while the platform orders ASCII, and keys that differ in ASCII before any other
// character, exactly so; that is checked once per process on a probe set, and when the platform
// answers differently every pair goes to the platform.
typedef int (*CaseCmpFn)(const char*, const char*);
std::atomic<CaseCmpFn> gCaseCmp{nullptr};
// -1 not probed yet, 0 the platform disagrees (no ASCII shortcut), 1 it agrees.
std::atomic<int> gAsciiAgrees{-1};

CaseCmpFn CaseCmp() {
    CaseCmpFn fn = gCaseCmp.load();
    return fn ? fn : VLIBCUnicodeUTF8StrCaseCmp;
}

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int AsciiCaseCmp(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int Sign(int v) {
    return (v > 0) - (v < 0);
}

bool PlatformOrdersAsciiAsWeDo() {
    const CaseCmpFn cmp = CaseCmp();
    std::vector<std::string> probe;
    for (int c = 1; c < 0x80; ++c) {
        probe.emplace_back(1, static_cast<char>(c));
    }
    probe.insert(probe.end(), {"", "ab", "AB", "aB", "a_", "A_", "ba", "Z["});
    for (const std::string& x : probe) {
        for (const std::string& y : probe) {
            if (Sign(cmp(x.c_str(), y.c_str())) != AsciiCaseCmp(x, y)) {
                return false;
            }
        }
    }
    // Keys that differ in ASCII before a character beyond it: the ASCII difference decides,
    // whatever follows (e, sharp s, Kelvin sign, A with ring, a CJK ideograph, and the combining
    // acute and long solidus, which a platform that composes first joins to the ASCII character
    // before them).
    const char* tails[] = {"\xc3\xa9", "\xc3\x9f", "\xe2\x84\xaa", "\xc3\x85", "\xe4\xb8\x80", "\xcc\x81", "\xcc\xb8"};
    const char* heads[] = {" ", ".", "0", "9", "<", "A", "b", "K", "s", "Z", "_", "z", "~", "ab", "aB"};
    for (const char* x : heads) {
        for (const char* y : heads) {
            const std::string a(x), b(y);
            const size_t n = a.size() < b.size() ? a.size() : b.size();
            const int want = AsciiCaseCmp(a.substr(0, n), b.substr(0, n));
            if (want == 0) {
                continue;  // a prefix of the other: the platform decides such pairs
            }
            for (const char* t : tails) {
                if (Sign(cmp((a + t).c_str(), y)) != want || Sign(cmp(x, (b + t).c_str())) != want ||
                    Sign(cmp((a + t).c_str(), (b + t).c_str())) != want) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool AsciiShortcut() {
    int agrees = gAsciiAgrees.load();
    if (agrees < 0) {
        agrees = PlatformOrdersAsciiAsWeDo() ? 1 : 0;
        gAsciiAgrees.store(agrees);
    }
    return agrees == 1;
}

// The leading plain-ASCII run of text with A-Z folded to a-z (all of it when it has no other
// byte).
std::string FoldedAsciiRun(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            break;
        }
        out += static_cast<char>(FoldAscii(u));
    }
    return out;
}

}  // namespace

// One key text; ordered by the process-wide flag. Its leading ASCII run is folded once, when it
// is made, so that most case-less comparisons are one memcmp.
class VELMCloud_CacheKey {
public:
    VELMCloud_CacheKey(const char* text) : _text(text), _folded(FoldedAsciiRun(_text)) {}
    VELMCloud_CacheKey(std::string text) : _text(std::move(text)), _folded(FoldedAsciiRun(_text)) {}
    const std::string& text() const { return _text; }
    bool ascii() const { return _folded.size() == _text.size(); }
    const std::string& folded() const { return _folded; }

private:
    std::string _text;
    std::string _folded;
};

namespace {

// Negative, 0 or positive: the case-less order of two keys.
int CaseLessCompare(const VELMCloud_CacheKey& a, const VELMCloud_CacheKey& b) {
    if (AsciiShortcut()) {
        const std::string& x = a.folded();
        const std::string& y = b.folded();
        const size_t n = x.size() < y.size() ? x.size() : y.size();
        const int d = n == 0 ? 0 : memcmp(x.data(), y.data(), n);
        if (d != 0) {
            return d < 0 ? -1 : 1;
        }
        if (a.ascii() && b.ascii()) {
            return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
        }
        if (a.text() == b.text()) {
            return 0;  // the same bytes are the same key in any case-less order
        }
    }
    return CaseCmp()(a.text().c_str(), b.text().c_str());
}

}  // namespace

struct VELMCloud_CacheKeyLess {
    bool operator()(const VELMCloud_CacheKey& a, const VELMCloud_CacheKey& b) const {
        if (_gblCacheCaseLess) {
            return CaseLessCompare(a, b) < 0;
        }
        // std::string compares as unsigned bytes, the shorter key first on a common prefix.
        return a.text().compare(b.text()) < 0;
    }
};

// The entry map's value: the cache's own reference to a record and when it was written.
struct _VELMCloud_CacheEntry {
    GFileInfo* record = nullptr;
    int64_t stamp = 0;

    _VELMCloud_CacheEntry(GFileInfo* r, int64_t s) : record(r), stamp(s) {}
    _VELMCloud_CacheEntry(const _VELMCloud_CacheEntry&) = delete;
    _VELMCloud_CacheEntry& operator=(const _VELMCloud_CacheEntry&) = delete;
    _VELMCloud_CacheEntry(_VELMCloud_CacheEntry&& o) noexcept : record(o.record), stamp(o.stamp) { o.record = nullptr; }
    ~_VELMCloud_CacheEntry() {
        if (record) {
            g_object_unref(record);
        }
    }
};

typedef std::map<VELMCloud_CacheKey, _VELMCloud_CacheEntry, VELMCloud_CacheKeyLess> EntryMap;
typedef std::map<VELMCloud_CacheKey, uint64_t, VELMCloud_CacheKeyLess> StampMap;
typedef std::multimap<VELMCloud_CacheKey, uint64_t, VELMCloud_CacheKeyLess> StampMultiMap;
typedef std::map<VELMCloud_CacheKey, StampMap, VELMCloud_CacheKeyLess> ListingMap;
typedef std::map<VELMCloud_CacheKey, StampMultiMap, VELMCloud_CacheKeyLess> DisplayNameMap;

struct _VELMCloud_Cache {
    EntryMap entries;
    ListingMap listings;
    DisplayNameMap displayNames;
    StampMap absent;
    GRecMutex mutex;
};

namespace {

// Takes the cache's mutex for one scope.
class CacheGuard {
public:
    explicit CacheGuard(VELMCloud_Cache* c) : _c(c) { g_rec_mutex_lock(&_c->mutex); }
    ~CacheGuard() { g_rec_mutex_unlock(&_c->mutex); }
    CacheGuard(const CacheGuard&) = delete;
    CacheGuard& operator=(const CacheGuard&) = delete;

private:
    VELMCloud_Cache* _c;
};

std::string ChildPath(const std::string& folder, const std::string& name) {
    if (folder == "/") {
        return "/" + name;
    }
    return folder + "/" + name;
}

int NewCache(VELMCloud_Cache** out, unsigned char caseLess) {
    _gblCacheCaseLess = caseLess;
    if (!out) {
        return 0;
    }
    VELMCloud_Cache* c = new (std::nothrow) VELMCloud_Cache();
    if (!c) {
        *out = nullptr;
        return 0;
    }
    g_rec_mutex_init(&c->mutex);
    *out = c;
    return 1;
}

}  // namespace

extern "C" {

int VELMCloud_Cache_Init(VELMCloud_Cache** out) {
    return NewCache(out, 0);
}

int VELMCloud_Cache_CassLess_Init(VELMCloud_Cache** out) {
    return NewCache(out, 1);
}

void VELMCloud_Cache_Lock(VELMCloud_Cache** cache) {
    if (cache && *cache) {
        g_rec_mutex_lock(&(*cache)->mutex);
    }
}

void VELMCloud_Cache_Unlock(VELMCloud_Cache** cache) {
    if (cache && *cache) {
        g_rec_mutex_unlock(&(*cache)->mutex);
    }
}

void VELMCloud_Cache_Destroy(VELMCloud_Cache** cache) {
    if (!cache || !*cache) {
        return;
    }
    VELMCloud_Cache* c = *cache;
    g_rec_mutex_clear(&c->mutex);
    c->absent.clear();
    c->displayNames.clear();
    c->listings.clear();
    c->entries.clear();
    delete c;
}

int VELMCloud_Cache_Entry_Get(VELMCloud_Cache* cache, const char* path, GFileInfo** out) {
    if (!cache || !path || !out) {
        return 0;
    }
    CacheGuard lock(cache);
    EntryMap::iterator it = cache->entries.find(path);
    if (it == cache->entries.end()) {
        return 0;
    }
    *out = it->second.record;
    return 1;
}

int VELMCloud_Cache_Entry_Add(VELMCloud_Cache* cache, const char* folder, GFileInfo* record) {
    if (!cache || !folder || !record) {
        return 0;
    }
    const char* name = g_file_info_get_name(record);
    if (!name) {
        return 0;
    }
    const std::string key = ChildPath(folder, name);
    g_rec_mutex_lock(&cache->mutex);
    EntryMap::iterator it = cache->entries.find(key);
    if (it == cache->entries.end()) {
        cache->entries.emplace(key, _VELMCloud_CacheEntry(g_file_info_dup(record), NowSec()));
    } else {
        // The cached object stays (borrowed pointers survive); it takes exactly the new
        // attributes. Handing back the cached object itself only renews the stamp: copying an
        // object into itself would clear it.
        if (it->second.record != record) {
            g_file_info_copy_into(record, it->second.record);
        }
        it->second.stamp = NowSec();
    }
    g_rec_mutex_unlock(&cache->mutex);

    CacheGuard lock(cache);
    cache->absent.erase(key);
    return 1;
}

int VELMCloud_Cache_Entry_Remove(VELMCloud_Cache* cache, const char* path, int mark) {
    if (!cache || !path) {
        return 0;
    }
    CacheGuard lock(cache);
    cache->entries.erase(path);
    if (mark) {
        cache->absent[path] = NowUsec();
    } else {
        cache->absent.erase(path);
    }
    VELMCloud_Cache_List_Remove(cache, path);
    return 1;
}

int VELMCloud_Cache_Entry_SetMTime(VELMCloud_Cache* cache, const char* path, int32_t seconds) {
    if (!cache || !path) {
        return 0;
    }
    CacheGuard lock(cache);
    if (seconds == 0) {
        return 0;
    }
    EntryMap::iterator it = cache->entries.find(path);
    if (it == cache->entries.end()) {
        return 0;
    }
    const guint64 value = static_cast<guint64>(static_cast<int64_t>(seconds));
    g_file_info_set_attribute_uint64(it->second.record, G_FILE_ATTRIBUTE_TIME_MODIFIED, value);
    return 1;
}

int VELMCloud_Cache_Entry_None_Get(VELMCloud_Cache* cache, const char* path) {
    if (!cache || !path) {
        return 0;
    }
    CacheGuard lock(cache);
    StampMap::iterator it = cache->absent.find(path);
    if (it == cache->absent.end()) {
        return 0;
    }
    if (AbsDiff(it->second, NowUsec()) <= kAbsentLifeUsec) {
        return 1;
    }
    cache->absent.erase(it);
    return 0;
}

int VELMCloud_Cache_Entry_Clean(VELMCloud_Cache* cache) {
    if (!cache) {
        return 0;
    }
    CacheGuard lock(cache);
    const int64_t nowSec = NowSec();
    const uint64_t nowUsec = NowUsec();

    for (EntryMap::iterator it = cache->entries.begin(); it != cache->entries.end();) {
        if (it->second.stamp == 0 || AbsDiff(it->second.stamp, nowSec) > kCleanLimitSec) {
            it = cache->entries.erase(it);
        } else {
            ++it;
        }
    }
    for (StampMap::iterator it = cache->absent.begin(); it != cache->absent.end();) {
        if (AbsDiff(it->second, nowUsec) > kCleanLimitUsec) {
            it = cache->absent.erase(it);
        } else {
            ++it;
        }
    }
    // A folder's listing goes when its child with the greatest name is expired; its display
    // names go with it (they were recorded by the same listing).
    for (ListingMap::iterator it = cache->listings.begin(); it != cache->listings.end();) {
        if (it->second.empty() || AbsDiff(it->second.rbegin()->second, nowUsec) > kCleanLimitUsec) {
            cache->displayNames.erase(it->first);
            it = cache->listings.erase(it);
        } else {
            ++it;
        }
    }
    for (DisplayNameMap::iterator it = cache->displayNames.begin(); it != cache->displayNames.end();) {
        if (it->second.empty() || AbsDiff(it->second.rbegin()->second, nowUsec) > kCleanLimitUsec) {
            it = cache->displayNames.erase(it);
        } else {
            ++it;
        }
    }
    return 1;
}

int VELMCloud_Cache_List_Add(VELMCloud_Cache* cache, const char* folder, int displayNameFlag, GFileInfo* record) {
    if (!cache || !folder || !record) {
        return 0;
    }
    CacheGuard lock(cache);
    const char* name = g_file_info_get_name(record);
    const char* display = g_file_info_get_display_name(record);
    if (!name || !display) {
        return 0;
    }
    const uint64_t now = NowUsec();
    cache->listings[folder][name] = now;
    if (displayNameFlag) {
        cache->displayNames[folder].emplace(display, now);
    }
    return 1;
}

int VELMCloud_Cache_List_Remove(VELMCloud_Cache* cache, const char* folder) {
    if (!cache || !folder) {
        return 0;
    }
    CacheGuard lock(cache);
    ListingMap::iterator it = cache->listings.find(folder);
    std::vector<std::string> children;
    if (it != cache->listings.end()) {
        children.reserve(it->second.size());
        for (StampMap::const_iterator c = it->second.begin(); c != it->second.end(); ++c) {
            children.push_back(ChildPath(folder, c->first.text()));
        }
        cache->listings.erase(it);
    }
    // The folder's own records go before its children are visited, so a child key that leads
    // back to the folder (the name "" under "/") cannot recurse without end.
    cache->displayNames.erase(folder);
    for (const std::string& child : children) {
        if (cache->entries.find(child) != cache->entries.end()) {
            VELMCloud_Cache_Entry_Remove(cache, child.c_str(), 0);
        }
    }
    return 1;
}

int VELMCloud_Cache_List_Ori_Get(VELMCloud_Cache* cache, const char* folder, const char* displayName) {
    if (!cache || !folder || !displayName) {
        return 0;
    }
    CacheGuard lock(cache);
    DisplayNameMap::const_iterator it = cache->displayNames.find(folder);
    if (it == cache->displayNames.end()) {
        return 0;
    }
    return it->second.find(displayName) != it->second.end() ? 1 : 0;
}

}  // extern "C"

namespace VELMCloud {
namespace GVFS {

void SetCacheClockOffsetForTest(int64_t offsetUsec) {
    gClockOffsetUsec.store(offsetUsec);
}

void SetCacheCaseCompareForTest(int (*cmp)(const char*, const char*)) {
    gCaseCmp.store(cmp);
    gAsciiAgrees.store(-1);
}

int CacheCaseLessCompareForTest(const char* a, const char* b) {
    return Sign(CaseLessCompare(VELMCloud_CacheKey(a), VELMCloud_CacheKey(b)));
}

bool SetCacheEntryStampForTest(VELMCloud_Cache* cache, const char* path, int64_t stamp) {
    if (!cache || !path) {
        return false;
    }
    CacheGuard lock(cache);
    EntryMap::iterator it = cache->entries.find(path);
    if (it == cache->entries.end()) {
        return false;
    }
    it->second.stamp = stamp;
    return true;
}

CacheCounts GetCacheCountsForTest(VELMCloud_Cache* cache) {
    CacheCounts n{0, 0, 0, 0};
    if (!cache) {
        return n;
    }
    CacheGuard lock(cache);
    n.entries = cache->entries.size();
    n.listings = cache->listings.size();
    n.displayNames = cache->displayNames.size();
    n.absent = cache->absent.size();
    return n;
}

int CacheListHasChildForTest(VELMCloud_Cache* cache, const char* folder, const char* name) {
    if (!cache || !folder || !name) {
        return 0;
    }
    CacheGuard lock(cache);
    ListingMap::const_iterator it = cache->listings.find(folder);
    if (it == cache->listings.end()) {
        return 0;
    }
    return it->second.find(name) != it->second.end() ? 1 : 0;
}

}  // namespace GVFS
}  // namespace VELMCloud
