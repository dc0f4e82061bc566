// A 1 GiB read through the C bridge's open-file handle (16 MiB refills of its buffer by the
// providers' shared read step, handed out in 128 KiB reads as gvfsd asks for them) against
// curl range reads of 16 MiB into a buffer, from the same local HTTP server in one run. The
// counter "ratio" is bridge throughput / curl throughput (goal >= 0.9).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gio/gio.h>
#include <json/json.h>

#include "gvfs/bridge_internal.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace {

constexpr long long kFileSize = 1LL << 30;
constexpr size_t kRefill = VELMCLOUD_FILEHANDLE_BUF_SIZE;
constexpr size_t kReadSize = 128 * 1024;

// Byte i of the served file.
inline char ByteAt(long long i) {
    return static_cast<char>((i * 131) >> 7);
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 that serves one file of kFileSize bytes and
// answers "Range: bytes=a-b" with 206.
class RangeServer {
public:
    bool Start() {
        pattern_.resize(1 << 20);
        for (size_t i = 0; i < pattern_.size(); ++i) {
            pattern_[i] = ByteAt(static_cast<long long>(i));
        }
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
    // The pattern repeats every 1 MiB only if ByteAt does: it does not, so bodies are sent
    // from a per-range copy of the pattern shifted to the range start.
    bool SendRange(int c, long long from, long long to) {
        std::vector<char> chunk(1 << 20);
        for (long long at = from; at <= to;) {
            const size_t n = static_cast<size_t>(std::min<long long>(to - at + 1, chunk.size()));
            for (size_t i = 0; i < n; ++i) {
                chunk[i] = ByteAt(at + static_cast<long long>(i));
            }
            size_t sent = 0;
            while (sent < n) {
                const ssize_t w = send(c, chunk.data() + sent, n - sent, MSG_NOSIGNAL);
                if (w <= 0) {
                    return false;
                }
                sent += static_cast<size_t>(w);
            }
            at += static_cast<long long>(n);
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
            long long from = 0, to = kFileSize - 1;
            const std::string::size_type r = head.find("\nrange: bytes=");
            if (r != std::string::npos) {
                char* after = nullptr;
                from = strtoll(head.c_str() + r + 14, &after, 10);
                if (after && *after == '-' && after[1] >= '0' && after[1] <= '9') {
                    to = std::min(strtoll(after + 1, nullptr, 10), kFileSize - 1);
                }
            }
            char reply[256];
            int len;
            if (from >= kFileSize) {
                len = snprintf(reply, sizeof(reply),
                               "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
                               "Content-Length: 0\r\n\r\n",
                               kFileSize);
                to = from - 1;
            } else {
                len = snprintf(reply, sizeof(reply),
                               "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n\r\n",
                               from, to, kFileSize, to - from + 1);
            }
            if (send(c, reply, static_cast<size_t>(len), MSG_NOSIGNAL) != len ||
                (to >= from && !SendRange(c, from, to))) {
                close(c);
                return;
            }
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::vector<char> pattern_;
};

RangeServer& Server() {
    static RangeServer* server = [] {
        RangeServer* s = new RangeServer();
        if (!s->Start()) {
            fprintf(stderr, "cannot start the local server\n");
            exit(1);
        }
        return s;
    }();
    return *server;
}

std::string Url() {
    return "http://127.0.0.1:" + std::to_string(Server().port()) + "/big.bin";
}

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

// The reference: one easy handle, 16 MiB range reads into one buffer, then the same 128 KiB
// copies out of it that a reader makes.
double CurlRead(long long* total) {
    std::vector<char> buffer(kRefill), out(kReadSize);
    CURL* curl = curl_easy_init();
    const std::string url = Url();
    const auto t0 = std::chrono::steady_clock::now();
    long long at = 0;
    while (at < kFileSize) {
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
        for (size_t p = 0; p < got; p += kReadSize) {
            memcpy(out.data(), buffer.data() + p, std::min(kReadSize, got - p));
        }
        benchmark::DoNotOptimize(out.data());
        at += static_cast<long long>(got);
    }
    const auto t1 = std::chrono::steady_clock::now();
    curl_easy_cleanup(curl);
    *total = at;
    return std::chrono::duration<double>(t1 - t0).count();
}

// The bridge: an open-file handle whose reader refills the 16 MiB buffer through the
// providers' shared read step and takes 128 KiB at a time out of it.
double BridgeRead(long long* total) {
    GFileInfo* record = g_file_info_new();
    g_file_info_set_name(record, "big.bin");
    g_file_info_set_size(record, kFileSize);
    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(nullptr, "/big.bin", record);
    g_object_unref(record);
    Json::Value profile(Json::objectValue);
    profile["access_token"] = "bench-token";
    profile["refresh_token"] = "bench-refresh";
    profile["expire_time"] = "";
    profile["server_id"] = "google://bench@example.com";
    h->cloud = VELMCloud::Utils::CreateCloudByConfig(VELMCloud::CLOUD_TYPE_GDRIVE, 0, profile);
    h->downloadUrl = Url();
    std::vector<char> out(kReadSize);
    char* dst = out.data();
    long long got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        const uint64_t n = VELMCloud_FileHandle_Buf_Fill(h, &dst, kReadSize);
        if (n > 0) {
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
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    VELMCloud_Cloud_Handle_Free(h, nullptr);
    *total = got;
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_BridgeVsCurlRanges(benchmark::State& state) {
    double bridge = 0, curl = 0;
    for (auto _ : state) {
        long long curlBytes = 0, bridgeBytes = 0;
        curl += CurlRead(&curlBytes);
        bridge += BridgeRead(&bridgeBytes);
        if (curlBytes != kFileSize || bridgeBytes != kFileSize) {
            fprintf(stderr, "curl %lld bridge %lld bytes\n", curlBytes, bridgeBytes);
            state.SkipWithError("a read ended early");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["curl_MiB_s"] = 1024.0 * n / curl;
    state.counters["bridge_MiB_s"] = 1024.0 * n / bridge;
    state.counters["ratio"] = bridge > 0 ? curl / bridge : 0;
}

}  // namespace

BENCHMARK(BM_BridgeVsCurlRanges)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    curl_global_cleanup();
    return 0;
}
