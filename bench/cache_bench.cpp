// The bridge's metadata cache in its two key orders, bytewise and case-less, at 1k, 10k and
// 100k entries in one folder: a listing stored (Entry_Add and List_Add of every child), every
// child looked up, then the folder's listing dropped (List_Remove erases the children). The
// peer is the same cycle on a bytewise cache with the same records and paths; the two run in
// alternated pairs (bench/bench_pairs.h), each side on a fresh cache. Goal: case-less at most
// 2x bytewise.
//
// Real figures (21 pairs per size): build/bench/bench_cache_bench
// Smoke run (CI): VELMBENCH_SMOKE=1, 1k entries, 3 pairs.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "bench/bench_pairs.h"
#include "velmvfs/velmvfs_gvfs.h"

namespace {

struct Listing {
    std::vector<GFileInfo*> records;
    std::vector<std::string> paths;
};

Listing MakeListing(int count) {
    Listing l;
    for (int i = 0; i < count; ++i) {
        char name[64];
        // Mixed case, a shared prefix and now and then a non-ASCII name, like real folders.
        if (i % 16 == 0) {
            snprintf(name, sizeof(name), "R\xc3\xa9sum\xc3\xa9 %06d.pdf", i);
        } else {
            snprintf(name, sizeof(name), "Holiday Photo %06d.JPG", i);
        }
        GFileInfo* r = g_file_info_new();
        g_file_info_set_name(r, name);
        g_file_info_set_display_name(r, name);
        g_file_info_set_size(r, i);
        l.records.push_back(r);
        l.paths.push_back(std::string("/Cloud/Pictures/") + name);
    }
    return l;
}

void FreeListing(Listing& l) {
    for (GFileInfo* r : l.records) {
        g_object_unref(r);
    }
    l.records.clear();
}

// One re-listing cycle on a fresh cache; returns seconds.
double Cycle(const Listing& l, bool caseLess) {
    VELMCloud_Cache* cache = nullptr;
    if (!(caseLess ? VELMCloud_Cache_CassLess_Init(&cache) : VELMCloud_Cache_Init(&cache))) {
        return -1;
    }
    const char* folder = "/Cloud/Pictures";
    const auto t0 = std::chrono::steady_clock::now();
    for (GFileInfo* r : l.records) {
        VELMCloud_Cache_Entry_Add(cache, folder, r);
        VELMCloud_Cache_List_Add(cache, folder, 1, r);
    }
    int found = 0;
    for (const std::string& p : l.paths) {
        GFileInfo* out = nullptr;
        found += VELMCloud_Cache_Entry_Get(cache, p.c_str(), &out);
    }
    VELMCloud_Cache_List_Remove(cache, folder);
    const auto t1 = std::chrono::steady_clock::now();
    VELMCloud_Cache_Destroy(&cache);
    if (found != static_cast<int>(l.paths.size())) {
        return -1;
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
    const bool smoke = velmbench::Smoke();
    const std::vector<int> sizes = smoke ? std::vector<int>{1000} : std::vector<int>{1000, 10000, 100000};
    bool ok = true;
    for (int size : sizes) {
        Listing l = MakeListing(size);
        velmbench::PairedRatio ratio("cache at " + std::to_string(size) + " entries: case-less / bytewise", "ms",
                                     "<= 2");
        // Small listings: several cycles per side, so that a side is not a few microseconds.
        const int cycles = size >= 100000 ? 1 : 100000 / size;
        const int pairs = velmbench::Pairs(21);
        for (int i = 0; i < pairs && ok; ++i) {
            double side = 0, peer = 0;
            for (int k = 0; k < 2 && ok; ++k) {
                const bool caseLess = (k == 0) == velmbench::PairedRatio::SideFirst(i);
                double total = 0;
                for (int c = 0; c < cycles && ok; ++c) {
                    const double t = Cycle(l, caseLess);
                    if (t < 0) {
                        fprintf(stderr, "cache at %d entries: a cached record was not found\n", size);
                        ok = false;
                    }
                    total += t;
                }
                (caseLess ? side : peer) = total / cycles * 1e3;
            }
            if (ok) ratio.Add(side, peer);
        }
        FreeListing(l);
        ok = ok && ratio.Print();
    }
    return ok ? 0 : 1;
}
