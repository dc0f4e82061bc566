// The one sleep of the library: every retry wait and settle pause goes through SleepFor, so a
// test can shorten all of them at once.
#pragma once

namespace VELMVFS {
namespace Utils {

// Sleeps seconds (times the test scale), resuming after signals until the time is up.
void SleepFor(double seconds);
// Multiplies every later SleepFor by factor (1 by default; 0 makes the waits return at once).
void SetSleepScaleForTest(double factor);
// Calls observer with the seconds of every later SleepFor, before scaling (nullptr: none), so
// that a test sees which waits were asked for.
void SetSleepObserverForTest(void (*observer)(double seconds));

}  // namespace Utils
}  // namespace VELMVFS
