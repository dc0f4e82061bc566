// Test hooks of the metadata cache (not exported from the shared library).
#pragma once
#include <stdint.h>

#include "velmvfs/velmvfs_gvfs.h"

namespace VELMCloud {
namespace GVFS {

// Shifts the cache's clock (time() and gettimeofday) by offsetUsec microseconds; 0 restores it.
void SetCacheClockOffsetForTest(int64_t offsetUsec);
// Replaces the platform's case-less comparison that the case-less order uses (null: the
// platform's own again) and forgets whether it orders plain ASCII as the cache does.
void SetCacheCaseCompareForTest(int (*cmp)(const char*, const char*));
// -1, 0 or 1: the case-less order of two keys, as the case-less caches compare them.
int CacheCaseLessCompareForTest(const char* a, const char* b);
// Overwrites the stamp (whole seconds) of a cached entry; false when the path is not cached.
bool SetCacheEntryStampForTest(VELMCloud_Cache* cache, const char* path, int64_t stamp);
// Counts of the four maps: entries, listed folders, display-name folders, absent marks.
struct CacheCounts {
    size_t entries;
    size_t listings;
    size_t displayNames;
    size_t absent;
};
CacheCounts GetCacheCountsForTest(VELMCloud_Cache* cache);
// 1 when the listing of folder holds the child name, else 0.
int CacheListHasChildForTest(VELMCloud_Cache* cache, const char* folder, const char* name);

}  // namespace GVFS
}  // namespace VELMCloud
