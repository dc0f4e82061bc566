// DownloadFile and UploadFile of one file over loopback HTTP (lighttpd with WebDAV), against
// libcurl in the same process doing the same transfer with one easy handle: no side pays a
// process start-up. Both sides write the download to a file on the same file system (/dev/shm
// when it has room, else /var/tmp) and upload from the same source file there; each transfer's
// bytes are compared with the source afterwards. Download and upload each alternate their
// order pair by pair. The figures are the engine's throughput / libcurl's per pair (min,
// median, max; goal >= 0.9), and the engine's peak resident memory above its level before
// the transfer (must stay far below the file size: nothing holds the file in memory).
//
//   bench_transfer_bench                      15 pairs of a 256 MiB file
//   VELMBENCH_FILE_MIB=1024 bench_transfer_bench   another size
//   VELMBENCH_SMOKE=1 bench_transfer_bench    3 pairs of 8 MiB (CI: exits non-zero when a
//                                             transfer fails or no figure is printed)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/bench_pairs.h"
#include "cloud/engine_test_hooks.h"
#include "fixtures/harness.h"
#include "fixtures/test_cloud.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace {

using Clock = std::chrono::steady_clock;

// An explicit size wins over the smoke default. An unset, non-numeric, zero or negative value
// falls back to 8 or 256, while trailing text is ignored, so "64x" gives 64.
long long FileMiB() {
    const char* v = getenv("VELMBENCH_FILE_MIB");
    const long long n = v ? strtoll(v, nullptr, 10) : 0;
    return n > 0 ? n : (velmbench::Smoke() ? 8 : 256);
}

// Peak resident memory of this process in KiB since the last ResetPeak.
long PeakKiB() {
    // The kernel writes the line as the label, blanks, a number and "kB". The 6 skips the label,
    // and strtol skips the blanks and stops before the unit.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            return strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    // Reached when the status file cannot be read or has no such line.
    return -1;
}

// Resident memory at this moment, in KiB. Run reads it right after ResetPeak, so that a later
// PeakKiB minus this value is the growth during the transfer alone.
long CurrentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

void ResetPeak() {
    // On Linux, writing 5 here lowers the recorded peak to the present resident size. Without it
    // the peak would still include earlier pairs and the comparison buffers of SameBytes.
    std::ofstream("/proc/self/clear_refs") << "5";
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch folder on /dev/shm when it has room for the file, its upload and lighttpd's
// spool (so disk write-back does not blur the upload figures), else on /var/tmp.
std::string ScratchFolder(long long size) {
    struct statvfs fs;
    // The factor 4 covers the upload phase, when the source, both uploaded copies and one spooled
    // body can exist together. A 256 MiB file therefore needs more than 1 GiB free.
    const bool shm = statvfs("/dev/shm", &fs) == 0 &&
                     static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) > 4 * size;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/var/tmp") + "/velm-transfer-bench-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why it gets the string's own buffer. An
    // empty result tells Run that no folder was made.
    return mkdtemp(&tmpl[0]) ? tmpl : "";
}

// lighttpd serving <dir>/root with WebDAV PUT enabled.
class Lighttpd {
public:
    bool Start(const std::string& dir) {
        // The port has to be known before the configuration is written, since the same number goes
        // into the file and to Launch.
        port_ = velmtest::FreePort();
        mkdir((dir + "/root").c_str(), 0755);
        mkdir((dir + "/root/files").c_str(), 0755);
        mkdir((dir + "/upload").c_str(), 0755);
        const std::string conf = dir + "/lighttpd.conf";
        std::ofstream out(conf);
        // A max-request-size of 0 means no limit, so large uploads are accepted. The upload folder
        // sits inside dir, which keeps spooled bodies on the same file system as the files being
        // measured.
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
        // Closing flushes the text to the file before lighttpd starts and reads it.
        out.close();
        // -D keeps lighttpd in the foreground, so the launched process is the server itself and
        // not a parent that exits at once.
        return proc_.Launch("lighttpd", {"/usr/sbin/lighttpd", "-D", "-f", conf}, dir + "/lighttpd.log", port_);
    }
    int port() const { return port_; }

private:
    velmtest::ServerProcess proc_;
    int port_ = -1;
};

// libcurl write callback. It loops because write may take only part of the data, and a return
// value other than size * count makes libcurl fail the transfer.
size_t ToDescriptor(char* data, size_t size, size_t count, void* fd) {
    const size_t n = size * count;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(*static_cast<int*>(fd), data + done, n - done);
        if (w <= 0) {
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

// libcurl read callback. A short read is fine because libcurl asks again, and 0 at the end of the
// file ends the body.
size_t FromDescriptor(char* data, size_t size, size_t count, void* fd) {
    const ssize_t r = read(*static_cast<int*>(fd), data, size * count);
    return r < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(r);
}

// Swallows the server's answer to an upload, which libcurl would otherwise print to standard
// output among the figures.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The peer: libcurl in this process, one easy handle, the body straight to or from a file.
class Peer {
public:
    Peer() : curl_(curl_easy_init()) {}
    ~Peer() { curl_easy_cleanup(curl_); }
    bool Download(const std::string& url, const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        // A reset drops the previous transfer's options, including the pointer to its local fd,
        // but keeps the open connection, so later transfers can reuse it.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Turns an HTTP status of 400 or above into a failed transfer, so an error page does not
        // count as a download.
        curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &ToDescriptor);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &fd);
        const bool ok = curl_easy_perform(curl_) == CURLE_OK;
        // close comes first in the condition so that it runs even after a failed transfer, and a
        // write error reported only at close counts as a failure.
        return close(fd) == 0 && ok;
    }
    bool Upload(const std::string& path, long long size, const std::string& url) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        // Announces the body length up front. It has to equal the file's real size, because the
        // read callback simply delivers whatever the file holds.
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &FromDescriptor);
        curl_easy_setopt(curl_, CURLOPT_READDATA, &fd);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
        const bool ok = curl_easy_perform(curl_) == CURLE_OK;
        close(fd);
        return ok;
    }

private:
    CURL* curl_;
};

// Whether two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
    const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        const ssize_t na = read(fa, ba.data(), ba.size());
        ssize_t nb = 0;
        // read may return less than asked, so b is read until it matches a's block or ends.
        while (nb < na) {
            const ssize_t r = read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
            if (r <= 0) {
                break;
            }
            nb += r;
        }
        if (na < 0 || nb != na || memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
            same = false;
        }
        if (na == 0) {
            // At the end of a, b must be at its end too. With 5 bytes in a and the same 5 plus 2
            // more in b, the first round matches, and this extra read then returns 1 and makes the
            // result false.
            char extra;
            same = same && read(fb, &extra, 1) == 0;
            break;
        }
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// Writes whole 1 MiB blocks, so size must be a multiple of 1 MiB, as Run's value is. Any other
// size would be rounded up and no longer match the length given to the transfers.
bool WriteSource(const std::string& path, long long size) {
    // Random-looking bytes, written once; both sides read the same file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::string block(1 << 20, '\0');
    // The generator's state must not start at zero, since shifting and xoring zero yields zero for
    // ever. It carries over from block to block, and the fixed start gives the same file in each
    // run.
    unsigned long long x = 88172645463325252ULL;
    bool ok = true;
    for (long long done = 0; done < size && ok; done += static_cast<long long>(block.size())) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&block[i], &x, 8);
        }
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    return close(fd) == 0 && ok;
}

// Runs the pairs and stops at the first failed or differing transfer, in which case no ratio is
// printed and the result is 1.
int Run() {
    const long long size = FileMiB() * 1024 * 1024;
    const std::string dir = ScratchFolder(size);
    if (dir.empty()) {
        fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    Lighttpd server;
    if (!server.Start(dir)) {
        fprintf(stderr, "lighttpd did not start\n");
        return 1;
    }
    // The source lies below the server's document root, so one file serves as the download at
    // /files/big.bin and as the input of both uploads.
    const std::string source = dir + "/root/files/big.bin";
    if (!WriteSource(source, size)) {
        fprintf(stderr, "cannot write the test file\n");
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    printf("file %lld MiB in %s\n", FileMiB(), dir.c_str());

    Json::Value profile(Json::objectValue);
    profile["access_token"] = "bench";
    profile["expire_time"] = "";
    profile["server_id"] = "bench://acct";
    velmtest::TestCloud::Options options;
    options.baseURL = base;
    options.retries = 0;
    velmtest::TestCloud cloud(getuid(), profile, options);
    Peer peer;

    const double mib = static_cast<double>(FileMiB());
    velmbench::PairedRatio down("download, engine / libcurl", "MiB/s", ">= 0.9");
    velmbench::PairedRatio up("upload, engine / libcurl", "MiB/s", ">= 0.9");
    long downPeak = 0, upPeak = 0;
    const std::string engineOut = dir + "/down-engine.bin", peerOut = dir + "/down-peer.bin";
    // Uploads are checked by reading the server's folder directly from disk, so both the engine's
    // path and the peer's URL must end up in root/files.
    const std::string engineUp = dir + "/root/files/up-engine.bin", peerUp = dir + "/root/files/up-peer.bin";
    bool ok = true;
    const int pairs = velmbench::Pairs(15);
    for (int i = 0; i < pairs && ok; ++i) {
        double engineS = 0, peerS = 0;
        for (int side = 0; side < 2 && ok; ++side) {
            // When SideFirst(i) is true the engine runs at side 0 and libcurl at side 1; when it
            // is false the two swap. Either way each runs once per pair.
            if ((side == 0) == velmbench::PairedRatio::SideFirst(i)) {
                const int sink = open(engineOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                // The peak reset and the starting level come before the clock is read, so their
                // cost is not timed.
                ResetPeak();
                const long before = CurrentKiB();
                const auto t = Clock::now();
                ok = sink >= 0 && VELMCloud::Cloud::DownloadFile(&cloud, "bench://acct/big.bin", sink, size, nullptr,
                                                                 nullptr, nullptr);
                // The time and the peak are taken before SameBytes runs, because its reading and
                // its two 1 MiB buffers would distort both.
                engineS = Seconds(t);
                downPeak = std::max(downPeak, PeakKiB() - before);
                ok = close(sink) == 0 && ok && SameBytes(source, engineOut);
                if (!ok) fprintf(stderr, "the engine's download failed or differs\n");
            } else {
                const auto t = Clock::now();
                ok = peer.Download(base + "/files/big.bin", peerOut);
                peerS = Seconds(t);
                ok = ok && SameBytes(source, peerOut);
                if (!ok) fprintf(stderr, "libcurl's download failed or differs\n");
            }
        }
        // Removing the outputs makes each pair create its files anew and frees their space before
        // the uploads.
        unlink(engineOut.c_str());
        unlink(peerOut.c_str());
        // Throughput, so higher is better: 256 MiB in 0.5 s against 0.4 s is 512 against 640
        // MiB/s, a ratio of 0.8 and below the goal.
        if (ok) down.Add(mib / engineS, mib / peerS);
        for (int side = 0; side < 2 && ok; ++side) {
            if ((side == 0) == velmbench::PairedRatio::SideFirst(i)) {
                // Opened afresh for each upload, so reading starts at the first byte.
                const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
                ResetPeak();
                const long before = CurrentKiB();
                const auto t = Clock::now();
                ok = in >= 0 && VELMCloud::Cloud::UploadFile(&cloud, "bench://acct/up-engine.bin", in, size, nullptr,
                                                             nullptr, nullptr);
                engineS = Seconds(t);
                // The largest growth over all pairs is kept, in KiB; the division by 1024 at the
                // end turns it into MiB.
                upPeak = std::max(upPeak, PeakKiB() - before);
                close(in);
                ok = ok && SameBytes(source, engineUp);
                if (!ok) fprintf(stderr, "the engine's upload failed or differs\n");
            } else {
                const auto t = Clock::now();
                ok = peer.Upload(source, size, base + "/files/up-peer.bin");
                peerS = Seconds(t);
                ok = ok && SameBytes(source, peerUp);
                if (!ok) fprintf(stderr, "libcurl's upload failed or differs\n");
            }
        }
        unlink(engineUp.c_str());
        unlink(peerUp.c_str());
        if (ok) up.Add(mib / engineS, mib / peerS);
    }
    const bool printed = ok && down.Print() && up.Print();
    if (printed) {
        printf("engine peak memory above its start: download %.1f MiB, upload %.1f MiB\n", downPeak / 1024.0,
               upPeak / 1024.0);
    }
    unlink(source.c_str());
    // With an error code, remove_all reports a failure instead of throwing. Leftover files are
    // only mentioned and do not change the exit status.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    return printed ? 0 : 1;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_ALL);
    // The engine allows only https by default, and the local server speaks plain http, so this
    // must be set before Run makes any request.
    VELMCloud::AllowPlainHttpForTest(true);
    // Run is a function of its own so that its curl handle and its cloud object are destroyed
    // before curl_global_cleanup.
    const int rc = Run();
    curl_global_cleanup();
    return rc;
}
