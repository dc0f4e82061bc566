// Linked into every fuzz target: the library's syslog lines are dropped before they are
// formatted or sent. A target runs millions of inputs and most of them make the parsers log a
// failure; sent, those lines would fill the run's captured log (and the memory under it)
// without limit and slow the fuzzing down.
#include <syslog.h>

namespace {

struct QuietSyslog {
    QuietSyslog() { setlogmask(LOG_MASK(LOG_EMERG)); }
};

const QuietSyslog g_quiet;

}  // namespace
