// DownloadFile and UploadFile of a 1 GiB file over loopback HTTP, against the curl command line
// on the same lighttpd server and the same file, in one run. The figures that count are the
// counters of BM_TransferVsCurl:
//   download_ratio, upload_ratio  the engine's throughput / curl's (goal >= 0.9);
//   download_peak_mib, upload_peak_mib  the process's peak resident memory during the engine's
//                                 transfer, above the level before it (must stay far below the
//                                 file size: nothing holds the file in memory).
// The file size can be set with VELMBENCH_FILE_MIB (default 1024). The curl command line and
// the engine run in alternating order, each side four times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fixtures/harness.h"
#include "fixtures/test_cloud.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace {

using Clock = std::chrono::steady_clock;

long long FileMiB() {
    const char* v = getenv("VELMBENCH_FILE_MIB");
    const long long n = v ? atoll(v) : 0;
    return n > 0 ? n : 1024;
}

// Peak resident memory of this process in KiB since the last ResetPeak.
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            return atol(line.c_str() + 6);
        }
    }
    return -1;
}

long CurrentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return atol(line.c_str() + 6);
        }
    }
    return -1;
}

void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch folder on /dev/shm when it has room for the file, its upload and lighttpd's
// spool (so disk write-back does not blur the upload figures), else on /var/tmp.
std::string ScratchFolder(long long size) {
    struct statvfs fs;
    const bool shm = statvfs("/dev/shm", &fs) == 0 &&
                     static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) > 4 * size;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/var/tmp") + "/velm-transfer-bench-XXXXXX";
    return mkdtemp(&tmpl[0]) ? tmpl : "";
}

// lighttpd serving <dir>/root with WebDAV PUT enabled.
class Lighttpd {
public:
    bool Start(const std::string& dir) {
        port_ = velmtest::FreePort();
        mkdir((dir + "/root").c_str(), 0755);
        mkdir((dir + "/root/files").c_str(), 0755);
        mkdir((dir + "/upload").c_str(), 0755);
        const std::string conf = dir + "/lighttpd.conf";
        std::ofstream out(conf);
        out << "server.document-root = \"" << dir << "/root\"\n"
            << "server.bind = \"127.0.0.1\"\n"
            << "server.port = " << port_ << "\n"
            << "server.modules = (\"mod_webdav\")\n"
            << "server.upload-dirs = (\"" << dir << "/upload\")\n"
            << "server.errorlog = \"" << dir << "/error.log\"\n"
            << "server.max-request-size = 0\n"
            << "webdav.activate = \"enable\"\n"
            << "webdav.is-readonly = \"disable\"\n"
            << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
        out.close();
        return proc_.Launch("lighttpd", {"/usr/sbin/lighttpd", "-D", "-f", conf}, dir + "/lighttpd.log", port_);
    }
    int port() const { return port_; }

private:
    velmtest::ServerProcess proc_;
    int port_ = -1;
};

int RunCurl(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv("/usr/bin/curl", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void BM_TransferVsCurl(benchmark::State& state) {
    const std::string dir = ScratchFolder(FileMiB() * 1024 * 1024);
    if (dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    Lighttpd server;
    if (!server.Start(dir)) {
        state.SkipWithError("lighttpd did not start");
        return;
    }
    const long long size = FileMiB() * 1024 * 1024;
    const std::string source = dir + "/root/files/big.bin";
    {
        // Random-looking bytes, written once; both sides read the same file.
        const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string block(1 << 20, '\0');
        unsigned long long x = 88172645463325252ULL;
        for (long long done = 0; done < size; done += static_cast<long long>(block.size())) {
            for (size_t i = 0; i + 8 <= block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(&block[i], &x, 8);
            }
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                state.SkipWithError("cannot write the test file");
                close(fd);
                return;
            }
        }
        close(fd);
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    Json::Value profile(Json::objectValue);
    profile["access_token"] = "bench";
    profile["expire_time"] = "";
    profile["server_id"] = "bench://acct";
    velmtest::TestCloud::Options options;
    options.baseURL = base;
    options.retries = 0;
    velmtest::TestCloud cloud(getuid(), profile, options);

    double engineDown = 0, curlDown = 0, engineUp = 0, curlUp = 0;
    long downPeak = 0, upPeak = 0;
    bool ok = true;
    int round = 0;
    for (auto _ : state) {
        // Each round alternates which side goes first, so neither always meets the other's
        // write-back of the uploaded gigabyte or a colder page cache.
        const bool curlFirst = (round++ % 2) == 0;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == curlFirst) {
                // Download to /dev/null on both sides: the transfer is measured, not the disk.
                const auto t = Clock::now();
                ok = RunCurl({"curl", "-s", "-f", "-o", "/dev/null", base + "/files/big.bin"}) == 0 && ok;
                curlDown += Seconds(t);
            } else {
                const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
                ResetPeak();
                const long before = CurrentKiB();
                const auto t = Clock::now();
                ok = VELMCloud::Cloud::DownloadFile(&cloud, "bench://acct/big.bin", sink, size, nullptr, nullptr,
                                                    nullptr) &&
                     ok;
                engineDown += Seconds(t);
                downPeak = std::max(downPeak, PeakKiB() - before);
                close(sink);
            }
        }
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == curlFirst) {
                const auto t = Clock::now();
                ok = RunCurl({"curl", "-s", "-f", "-o", "/dev/null", "-T", source, base + "/files/up-curl.bin"}) == 0 &&
                     ok;
                curlUp += Seconds(t);
                unlink((dir + "/root/files/up-curl.bin").c_str());
            } else {
                const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
                ResetPeak();
                const long before = CurrentKiB();
                const auto t = Clock::now();
                ok = VELMCloud::Cloud::UploadFile(&cloud, "bench://acct/up-engine.bin", in, size, nullptr, nullptr,
                                                  nullptr) &&
                     ok;
                engineUp += Seconds(t);
                upPeak = std::max(upPeak, PeakKiB() - before);
                close(in);
                unlink((dir + "/root/files/up-engine.bin").c_str());
            }
        }
    }
    if (!ok) {
        state.SkipWithError("a transfer failed");
    }
    state.counters["file_mib"] = static_cast<double>(FileMiB());
    state.counters["download_ratio"] = engineDown > 0 ? curlDown / engineDown : 0;
    state.counters["upload_ratio"] = engineUp > 0 ? curlUp / engineUp : 0;
    state.counters["download_mib_s"] = engineDown > 0 ? FileMiB() * state.iterations() / engineDown : 0;
    state.counters["curl_download_mib_s"] = curlDown > 0 ? FileMiB() * state.iterations() / curlDown : 0;
    state.counters["upload_mib_s"] = engineUp > 0 ? FileMiB() * state.iterations() / engineUp : 0;
    state.counters["curl_upload_mib_s"] = curlUp > 0 ? FileMiB() * state.iterations() / curlUp : 0;
    state.counters["download_peak_mib"] = downPeak / 1024.0;
    state.counters["upload_peak_mib"] = upPeak / 1024.0;
    unlink(source.c_str());
    std::string rm = "/bin/rm -rf " + velmtest::ShellQuote(dir);
    if (system(rm.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
}

BENCHMARK(BM_TransferVsCurl)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
