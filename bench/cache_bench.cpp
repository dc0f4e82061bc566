// The bridge's metadata cache in its two key orders, bytewise and case-less, at 1k, 10k and
// 100k entries in one folder: a listing stored (Entry_Add and List_Add of every child), every
// child looked up, then the folder's listing dropped (List_Remove erases the children). Both
// orders run alternately in each iteration; the counter "ratio" is case-less time / bytewise
// time (goal <= 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gio/gio.h>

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

void BM_CaseLessVsBytewise(benchmark::State& state) {
    Listing l = MakeListing(static_cast<int>(state.range(0)));
    double bytewise = 0, caseLess = 0;
    for (auto _ : state) {
        const double b = Cycle(l, false);
        const double c = Cycle(l, true);
        if (b < 0 || c < 0) {
            state.SkipWithError("a cached record was not found");
            break;
        }
        bytewise += b;
        caseLess += c;
    }
    FreeListing(l);
    const double n = static_cast<double>(state.iterations());
    state.counters["bytewise_ms"] = bytewise / n * 1e3;
    state.counters["caseless_ms"] = caseLess / n * 1e3;
    state.counters["ratio"] = bytewise > 0 ? caseLess / bytewise : 0;
}

}  // namespace

BENCHMARK(BM_CaseLessVsBytewise)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
