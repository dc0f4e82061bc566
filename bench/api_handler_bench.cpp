// Small GET requests through one request engine against the same requests through a bare
// libcurl loop, on one local keep-alive HTTP server, in alternated pairs.
//
// The peer is fair: one easy handle reused for every request (so one connection), the same
// request headers as the engine sends (Authorization, User-Agent), the body collected into a
// string. The figure is engine time / bare time per pair (min, median, max; goal <= 1.05),
// and the same on the client thread's CPU time.
//
//   bench_api_handler_bench                 31 pairs of 2,000 requests each side
//   VELMBENCH_SMOKE=1 bench_api_handler_bench   3 pairs of 200 (CI: exits non-zero on failure)
//   VELMBENCH_ONLY=engine|bare VELMBENCH_REQUESTS=N   one side only, N requests, no figure:
//       for instructions per request, run it under valgrind --tool=callgrind with two values of
//       N and divide the difference of the totals by the difference of N.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "bench/bench_pairs.h"
#include "cloud/engine_test_hooks.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_api_handler.h"

namespace {

constexpr const char* kToken = "Bearer benchmark-token";
constexpr const char* kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
constexpr const char* kBody = "{\"status\":\"ok\"}";

int Requests() {
    const char* v = getenv("VELMBENCH_REQUESTS");
    const long n = v ? strtol(v, nullptr, 10) : 0;
    return n > 0 && n < 100000000 ? static_cast<int>(n) : (velmbench::Smoke() ? 200 : 2000);
}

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
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_, 64) != 0) {
            return false;
        }
        socklen_t len = sizeof(addr);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        std::thread([this] { Accept(); }).detach();
        return true;
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void Accept() {
        for (;;) {
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            ++connections_;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::thread([c] { Serve(c); }).detach();
        }
    }
    static void Serve(int c) {
        std::string buf;
        char chunk[4096];
        const size_t replyLen = strlen(kReply);
        for (;;) {
            const ssize_t n = read(c, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            buf.append(chunk, static_cast<size_t>(n));
            std::string::size_type end;
            while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
                buf.erase(0, end + 4);
                if (write(c, kReply, replyLen) != static_cast<ssize_t>(replyLen)) {
                    close(c);
                    return;
                }
            }
        }
        close(c);
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Run {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::string UserAgent() {
    char agent[512];
    memset(agent, 0, sizeof(agent));
    if (VLIBUnitinfoUserAgentGet("arkivo", agent, sizeof(agent)) < 0) {
        return "";
    }
    agent[sizeof(agent) - 1] = '\0';
    return agent;
}

// The peer: one easy handle with the user agent and the header list set once; per request
// the URL, the write callback and a fresh body.
class Bare {
public:
    Bare() : curl_(curl_easy_init()) {
        headers_ = curl_slist_append(nullptr, (std::string("Authorization: ") + kToken).c_str());
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, UserAgent().c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~Bare() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    Run Loop(const std::string& url, int n) {
        Run r;
        const double c0 = ThreadCpuSeconds();
        const double t0 = velmbench::Now();
        for (int i = 0; i < n; ++i) {
            body_.clear();
            curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
            if (curl_easy_perform(curl_) != CURLE_OK || body_ != kBody) {
                return r;
            }
        }
        r.wall = velmbench::Now() - t0;
        r.cpu = ThreadCpuSeconds() - c0;
        r.ok = true;
        return r;
    }

private:
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

// The engine as the cloud clients use it: Init, URL, the token header, Process, response.
Run EngineLoop(VELMCloud::APIHandler& api, const std::string& url, int n) {
    Run r;
    const double c0 = ThreadCpuSeconds();
    const double t0 = velmbench::Now();
    for (int i = 0; i < n; ++i) {
        if (!api.Init()) {
            return r;
        }
        api.SetURL(url, true);
        api.AddHeader("Authorization", kToken);
        if (!api.Process(6) || api.GetResponse() != kBody) {
            return r;
        }
    }
    r.wall = velmbench::Now() - t0;
    r.cpu = ThreadCpuSeconds() - c0;
    r.ok = true;
    return r;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_ALL);
    VELMCloud::AllowPlainHttpForTest(true);
    TinyServer server;
    if (!server.Start()) {
        fprintf(stderr, "cannot start the local server\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/2/files/get_metadata";
    const int n = Requests();
    VELMCloud::APIHandler api;
    api.SetErrorHandler(new VELMCloud::DropboxErrorHandler());
    api.SetReturnOnError(false);
    Bare bare;

    const char* only = getenv("VELMBENCH_ONLY");
    if (only) {
        const Run r = strcmp(only, "engine") == 0 ? EngineLoop(api, url, n) : bare.Loop(url, n);
        printf("%s: %d requests %s\n", only, n, r.ok ? "done" : "FAILED");
        return r.ok ? 0 : 1;
    }

    // Warm both sides (connection, caches) before the first pair.
    if (!bare.Loop(url, 10).ok || !EngineLoop(api, url, 10).ok) {
        fprintf(stderr, "a warm-up request failed\n");
        return 1;
    }
    velmbench::PairedRatio wall("request engine / bare libcurl, wall time", "s", "<= 1.05");
    velmbench::PairedRatio cpu("request engine / bare libcurl, client CPU time", "s", "-");
    const int pairs = velmbench::Pairs(31);
    for (int i = 0; i < pairs; ++i) {
        Run e, b;
        if (velmbench::PairedRatio::SideFirst(i)) {
            e = EngineLoop(api, url, n);
            b = bare.Loop(url, n);
        } else {
            b = bare.Loop(url, n);
            e = EngineLoop(api, url, n);
        }
        if (!e.ok || !b.ok) {
            fprintf(stderr, "a request failed (engine %s, bare %s)\n", e.ok ? "ok" : "failed", b.ok ? "ok" : "failed");
            return 1;
        }
        wall.Add(e.wall, b.wall);
        cpu.Add(e.cpu, b.cpu);
    }
    // Each side keeps one connection for all its requests.
    printf("connections made: %d (one per side)\n", server.connections());
    const bool printed = wall.Print() && cpu.Print();
    curl_global_cleanup();
    return printed && server.connections() == 2 ? 0 : 1;
}
