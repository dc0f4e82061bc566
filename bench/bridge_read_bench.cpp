// A file read through the C bridge's open-file handle (16 MiB refills of its buffer by the
// providers' shared read step, handed out in 128 KiB reads as gvfsd asks for them) against
// libcurl range reads of 16 MiB into a buffer with the same 128 KiB reads out of it, from the
// same local HTTP server, in alternated pairs. Both sides compare every 128 KiB read with the
// bytes the server holds. The server hands out a pattern it keeps in memory, so that it is not
// what limits: serving curl alone (whole-file requests of two readers at once, nothing
// checked) it must give at least twice what the faster side reads. The figure is bridge throughput / curl throughput per pair
// (min, median, max; goal >= 0.95).
//
//   bench_bridge_read_bench                  15 pairs of a 512 MiB file
//   VELMBENCH_FILE_MIB=1024 bench_bridge_read_bench   another size
//   VELMBENCH_SMOKE=1 bench_bridge_read_bench   3 pairs of 40 MiB (CI: exits non-zero when a
//                                               read fails or no figure is printed)
//   VELMBENCH_ONLY=bridge|curl bench_bridge_read_bench   one side once, for a profiler
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gio/gio.h>
#include <json/json.h>

#include "bench/bench_pairs.h"
#include "cloud/engine_test_hooks.h"
#include "gvfs/bridge_internal.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace {

constexpr size_t kRefill = VELMCLOUD_FILEHANDLE_BUF_SIZE;
constexpr size_t kReadSize = 128 * 1024;
// The served bytes repeat with this period (not a power of two, so a misplaced range shows).
constexpr size_t kPeriod = (1u << 20) + 4099;

long long FileSize() {
    const char* v = getenv("VELMBENCH_FILE_MIB");
    const long long n = v ? strtoll(v, nullptr, 10) : 0;
    return (n > 0 ? n : (velmbench::Smoke() ? 40 : 512)) * 1024 * 1024;
}

// The pattern twice over: the bytes from any offset o on, up to kPeriod of them, are at
// Pattern() + o % kPeriod.
const std::vector<char>& PatternTwice() {
    static const std::vector<char> pattern = [] {
        std::vector<char> p(2 * kPeriod);
        unsigned long long x = 88172645463325252ULL;
        for (size_t i = 0; i < kPeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            p[i] = static_cast<char>(x);
        }
        std::copy(p.begin(), p.begin() + kPeriod, p.begin() + kPeriod);
        return p;
    }();
    return pattern;
}

// Whether n bytes (n <= kPeriod) read at file offset at are the served ones.
bool Matches(const char* data, size_t n, long long at) {
    return memcmp(data, PatternTwice().data() + static_cast<size_t>(at % static_cast<long long>(kPeriod)), n) == 0;
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 that serves one file of the pattern and answers
// "Range: bytes=a-b" with 206, sending straight from the pattern in memory.
class RangeServer {
public:
    bool Start(long long size) {
        size_ = size;
        PatternTwice();
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0) {
            return false;
        }
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_, 16) != 0) {
            return false;
        }
        socklen_t len = sizeof(addr);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        std::thread([this] { Accept(); }).detach();
        return true;
    }
    int port() const { return port_; }

private:
    void Accept() {
        for (;;) {
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            std::thread([this, c] { Serve(c); }).detach();
        }
    }
    static bool SendRange(int c, long long from, long long to) {
        const char* pattern = PatternTwice().data();
        for (long long at = from; at <= to;) {
            const size_t off = static_cast<size_t>(at % static_cast<long long>(kPeriod));
            const size_t n = static_cast<size_t>(std::min<long long>(to - at + 1, static_cast<long long>(kPeriod)));
            const ssize_t w = send(c, pattern + off, n, MSG_NOSIGNAL);
            if (w <= 0) {
                return false;
            }
            at += w;
        }
        return true;
    }
    void Serve(int c) {
        std::string buf;
        char in[8192];
        for (;;) {
            std::string::size_type end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = read(c, in, sizeof(in));
                if (n <= 0) {
                    close(c);
                    return;
                }
                buf.append(in, static_cast<size_t>(n));
            }
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
            long long from = 0, to = size_ - 1;
            const bool ranged = head.find("\nrange: bytes=") != std::string::npos;
            if (ranged) {
                char* after = nullptr;
                from = strtoll(head.c_str() + head.find("\nrange: bytes=") + 14, &after, 10);
                if (after && *after == '-' && after[1] >= '0' && after[1] <= '9') {
                    to = std::min(strtoll(after + 1, nullptr, 10), size_ - 1);
                }
            }
            char reply[256];
            int len;
            if (from >= size_) {
                len = snprintf(reply, sizeof(reply),
                               "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
                               "Content-Length: 0\r\n\r\n",
                               size_);
                to = from - 1;
            } else if (ranged) {
                len = snprintf(reply, sizeof(reply),
                               "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n\r\n",
                               from, to, size_, to - from + 1);
            } else {
                len = snprintf(reply, sizeof(reply),
                               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Length: %lld\r\n\r\n",
                               size_);
            }
            if (send(c, reply, static_cast<size_t>(len), MSG_NOSIGNAL) != len ||
                (to >= from && !SendRange(c, from, to))) {
                close(c);
                return;
            }
        }
    }

    long long size_ = 0;
    int listen_ = -1;
    int port_ = 0;
};

struct Sink {
    char* at;
    size_t room;
};

size_t IntoBuffer(char* data, size_t size, size_t count, void* user) {
    Sink* s = static_cast<Sink*>(user);
    const size_t n = size * count;
    const size_t take = std::min(n, s->room);
    memcpy(s->at, data, take);
    s->at += take;
    s->room -= take;
    return n;
}

size_t Count(char*, size_t size, size_t count, void* total) {
    *static_cast<long long*>(total) += static_cast<long long>(size * count);
    return size * count;
}

// What one side read: its seconds, and whether every byte arrived as served.
struct Result {
    double seconds = 0;
    double cpu = 0;  // CPU seconds of the reading thread (user and system)
    bool ok = false;
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The peer: one easy handle, 16 MiB range reads into one buffer, then the same 128 KiB reads
// out of it that a reader makes, each checked.
Result CurlRead(const std::string& url, long long size) {
    std::vector<char> buffer(kRefill), out(kReadSize);
    CURL* curl = curl_easy_init();
    Result r;
    const double c0 = ThreadCpuSeconds();
    const double t0 = velmbench::Now();
    long long at = 0;
    bool same = true;
    while (at < size && same) {
        char range[64];
        snprintf(range, sizeof(range), "%lld-%lld", at, at + static_cast<long long>(kRefill) - 1);
        Sink sink{buffer.data(), buffer.size()};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_RANGE, range);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &IntoBuffer);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        if (curl_easy_perform(curl) != CURLE_OK) {
            break;
        }
        const size_t got = buffer.size() - sink.room;
        if (got == 0) {
            break;
        }
        for (size_t p = 0; p < got && same; p += kReadSize) {
            const size_t n = std::min(kReadSize, got - p);
            memcpy(out.data(), buffer.data() + p, n);
            same = Matches(out.data(), n, at + static_cast<long long>(p));
        }
        at += static_cast<long long>(got);
    }
    r.seconds = velmbench::Now() - t0;
    r.cpu = ThreadCpuSeconds() - c0;
    r.ok = same && at == size;
    curl_easy_cleanup(curl);
    return r;
}

// The bridge: an open-file handle whose reader refills the 16 MiB buffer through the
// providers' shared read step and takes 128 KiB at a time out of it, each checked.
Result BridgeRead(const std::string& url, long long size) {
    GFileInfo* record = g_file_info_new();
    g_file_info_set_name(record, "big.bin");
    g_file_info_set_size(record, size);
    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(nullptr, "/big.bin", record);
    g_object_unref(record);
    Json::Value profile(Json::objectValue);
    profile["access_token"] = "bench-token";
    profile["refresh_token"] = "bench-refresh";
    profile["expire_time"] = "";
    profile["server_id"] = "google://bench@example.com";
    h->cloud = VELMCloud::Utils::CreateCloudByConfig(VELMCloud::CLOUD_TYPE_GDRIVE, 0, profile);
    h->downloadUrl = url;
    std::vector<char> out(kReadSize);
    long long got = 0;
    bool same = true;
    Result r;
    const double c0 = ThreadCpuSeconds();
    const double t0 = velmbench::Now();
    while (same) {
        char* dst = out.data();
        const uint64_t n = VELMCloud_FileHandle_Buf_Fill(h, &dst, kReadSize);
        if (n > 0) {
            same = Matches(out.data(), static_cast<size_t>(n), got);
            got += static_cast<long long>(n);
            continue;
        }
        int error = 0;
        const long long fetched = VELMCloud::GVFS::ReadRange(h, h->downloadUrl, VELMCloud_FileHandle_Buf_Get(h),
                                                             VELMCloud_FileHandle_Buf_GetBufSize(h), &error);
        if (fetched <= 0) {
            break;
        }
        VELMCloud_FileHandle_Buf_Reset(h, static_cast<uint64_t>(fetched));
    }
    r.seconds = velmbench::Now() - t0;
    r.cpu = ThreadCpuSeconds() - c0;
    r.ok = same && got == size;
    VELMCloud_Cloud_Handle_Free(h, nullptr);
    return r;
}

// What the server can give: two readers at once, each one request for the whole file, bytes
// counted only. A single loopback stream is bounded by the kernel's copies on both ends, so
// the server's own limit shows only when it serves more than one.
constexpr int kCapacityReaders = 2;

Result ServerCapacity(const std::string& url, long long size) {
    long long totals[kCapacityReaders] = {};
    bool oks[kCapacityReaders] = {};
    Result r;
    const double t0 = velmbench::Now();
    std::vector<std::thread> readers;
    readers.reserve(kCapacityReaders);
    for (int i = 0; i < kCapacityReaders; ++i) {
        readers.emplace_back([&, i] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Count);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &totals[i]);
            oks[i] = curl_easy_perform(curl) == CURLE_OK && totals[i] == size;
            curl_easy_cleanup(curl);
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    r.seconds = (velmbench::Now() - t0) / kCapacityReaders;
    r.ok = std::all_of(oks, oks + kCapacityReaders, [](bool ok) { return ok; });
    return r;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_ALL);
    VELMCloud::AllowPlainHttpForTest(true);
    const long long size = FileSize();
    RangeServer server;
    if (!server.Start(size)) {
        fprintf(stderr, "cannot start the local server\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin";
    const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
    if (const char* only = getenv("VELMBENCH_ONLY")) {
        // One side alone (for a profiler): no figure.
        const Result r = strcmp(only, "bridge") == 0 ? BridgeRead(url, size) : CurlRead(url, size);
        printf("%s: %.0f MiB/s %s\n", only, mib / r.seconds, r.ok ? "ok" : "FAILED");
        return r.ok ? 0 : 1;
    }
    velmbench::PairedRatio ratio("bridge read / curl range reads", "MiB/s", ">= 0.95");
    // The same per CPU second of the reading thread: less moved by other load on the machine.
    velmbench::PairedRatio perCpu("bridge read / curl range reads, per CPU second", "MiB/s", "-");
    std::vector<double> fastest;
    double capacity = 0;
    const int pairs = velmbench::Pairs(15);
    for (int i = 0; i < pairs; ++i) {
        Result b, c;
        if (velmbench::PairedRatio::SideFirst(i)) {
            b = BridgeRead(url, size);
            c = CurlRead(url, size);
        } else {
            c = CurlRead(url, size);
            b = BridgeRead(url, size);
        }
        const Result s = ServerCapacity(url, size);
        if (!b.ok || !c.ok || !s.ok) {
            fprintf(stderr, "a read failed or differs (bridge %s, curl %s, whole file %s)\n", b.ok ? "ok" : "failed",
                    c.ok ? "ok" : "failed", s.ok ? "ok" : "failed");
            return 1;
        }
        ratio.Add(mib / b.seconds, mib / c.seconds);
        perCpu.Add(mib / b.cpu, mib / c.cpu);
        fastest.push_back(mib / std::min(b.seconds, c.seconds));
        capacity = std::max(capacity, mib / s.seconds);
    }
    if (!ratio.Print() || !perCpu.Print()) {
        return 1;
    }
    const double headroom = capacity / velmbench::Median(fastest);
    printf("server capacity (two readers): %.0f MiB/s, %.2fx the faster side's median (must be >= 2)\n", capacity,
           headroom);
    curl_global_cleanup();
    // A server that limits both sides would flatter the ratio: no figure counts then.
    return headroom >= 2 || velmbench::Smoke() ? 0 : 1;
}
