// 2,000 small GET requests through one request engine, against the same requests through a
// bare libcurl easy-handle loop, on one local HTTP server in the same run. The figure that
// counts is the counter "median_ratio" of BM_EngineVsBareCurl (engine time / bare time, median
// of five alternating runs; goal <= 1.05).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "velmvfs/velmvfs_api_handler.h"

namespace {

constexpr int kRequests = 2000;

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request with a small body.
class TinyServer {
public:
    bool Start() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0) {
            return false;
        }
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_, 64) != 0) {
            return false;
        }
        socklen_t len = sizeof(addr);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (std::thread& t : workers_) {
            t.join();
        }
    }
    int port() const { return port_; }

private:
    void Accept() {
        while (!stop_) {
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                break;
            }
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            workers_.emplace_back([c] { Serve(c); });
        }
    }
    static void Serve(int c) {
        static const char kReply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
        std::string buf;
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(c, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            buf.append(chunk, static_cast<size_t>(n));
            std::string::size_type end;
            while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
                buf.erase(0, end + 4);
                if (write(c, kReply, sizeof(kReply) - 1) < 0) {
                    close(c);
                    return;
                }
            }
        }
        close(c);
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// CPU time of the calling thread: the client's own work, without the server's threads and
// without the waits on the loopback peer that make the wall clock noisy.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU seconds of the calling thread in the last loop (set by BareLoop and EngineLoop).
thread_local double gLastCpu = 0;

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The reference: one easy handle, URL and write callback per request, then perform.
double BareLoop(const std::string& url) {
    CURL* curl = curl_easy_init();
    std::string body;
    const double c0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        body.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl) != CURLE_OK) {
            break;
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    gLastCpu = ThreadCpuSeconds() - c0;
    curl_easy_cleanup(curl);
    return std::chrono::duration<double>(t1 - t0).count();
}

// The engine as the cloud clients use it: Init, URL, a header, Process, response.
double EngineLoop(VELMCloud::APIHandler& api, const std::string& url) {
    const double c0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        api.Init();
        api.SetURL(url, true);
        api.AddHeader("Authorization", "Bearer benchmark-token");
        if (!api.Process(6)) {
            break;
        }
        benchmark::DoNotOptimize(api.GetResponse());
    }
    const auto t1 = std::chrono::steady_clock::now();
    gLastCpu = ThreadCpuSeconds() - c0;
    return std::chrono::duration<double>(t1 - t0).count();
}

TinyServer& Server() {
    static TinyServer* server = [] {
        TinyServer* s = new TinyServer();
        if (!s->Start()) {
            fprintf(stderr, "cannot start the local server\n");
            exit(1);
        }
        return s;
    }();
    return *server;
}

std::string Url() {
    return "http://127.0.0.1:" + std::to_string(Server().port()) + "/2/files/get_metadata";
}

void BM_BareCurl(benchmark::State& state) {
    const std::string url = Url();
    for (auto _ : state) {
        state.SetIterationTime(BareLoop(url));
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_Engine(benchmark::State& state) {
    const std::string url = Url();
    VELMCloud::APIHandler api;
    api.SetErrorHandler(new VELMCloud::DropboxErrorHandler());
    api.SetReturnOnError(false);
    for (auto _ : state) {
        state.SetIterationTime(EngineLoop(api, url));
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

// Both loops alternate in each iteration, so drift of the machine hits both alike.
void BM_EngineVsBareCurl(benchmark::State& state) {
    const std::string url = Url();
    VELMCloud::APIHandler api;
    api.SetErrorHandler(new VELMCloud::DropboxErrorHandler());
    api.SetReturnOnError(false);
    double bare = 0, engine = 0;
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    for (auto _ : state) {
        const double b = BareLoop(url);
        const double bCpu = gLastCpu;
        const double e = EngineLoop(api, url);
        const double eCpu = gLastCpu;
        bare += b;
        engine += e;
        ratios.push_back(b > 0 ? e / b : 0);
        cpuRatios.push_back(bCpu > 0 ? eCpu / bCpu : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(cpuRatios.begin(), cpuRatios.end());
    // The same median on the client thread's CPU time (engine CPU / bare CPU).
    state.counters["cpu_median_ratio"] = cpuRatios.empty() ? 0 : cpuRatios[cpuRatios.size() / 2];
    state.counters["bare_s"] = bare / static_cast<double>(state.iterations());
    state.counters["engine_s"] = engine / static_cast<double>(state.iterations());
    state.counters["ratio"] = bare > 0 ? engine / bare : 0;
    // The median of the five runs' ratios: the figure that counts (goal <= 1.05).
    state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

}  // namespace

BENCHMARK(BM_BareCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EngineVsBareCurl)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Server().Stop();
    curl_global_cleanup();
    return 0;
}
