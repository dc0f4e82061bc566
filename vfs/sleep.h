// The one sleep of the library: every retry wait and settle pause goes through SleepFor, so a
// test can shorten all of them at once.
#pragma once

namespace VELMVFS {
namespace Utils {

// Sleeps seconds (times the test scale), resuming after signals until the time is up.
void SleepFor(double seconds);
// Multiplies every later SleepFor by factor (1 by default; 0 makes the waits return at once).
void SetSleepScaleForTest(double factor);

}  // namespace Utils
}  // namespace VELMVFS
