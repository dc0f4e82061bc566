// The platform error number: one process-wide record, each field kept atomically.
#include <atomic>
#include "velm/vlibc.h"

namespace {
std::atomic<int> g_number{0};
std::atomic<const char*> g_file{""};
std::atomic<int> g_line{0};
}  // namespace

void VLIBCErrSetEx(int number, const char* szFile, int line) {
    g_number.store(number, std::memory_order_relaxed);
    g_file.store(szFile != nullptr ? szFile : "", std::memory_order_relaxed);
    g_line.store(line, std::memory_order_relaxed);
}

int VLIBCErrGet(void) {
    return g_number.load(std::memory_order_relaxed);
}

const char* VLIBCErrorGetFile(void) {
    return g_file.load(std::memory_order_relaxed);
}

int VLIBCErrorGetLine(void) {
    return g_line.load(std::memory_order_relaxed);
}
