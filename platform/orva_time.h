// The camera's wall clock and time zone, and the functions that would change
// the device as a whole (reboot, power-off).
//
// The wall clock is the host's clock plus an offset the platform holds:
// setting the camera's time never touches the host. Every wall-clock read of
// the system goes through these functions; timers use the monotonic clock.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Camera wall clock.
int orva_clock_gettime(struct timespec *ts);
time_t orva_time(time_t *out);
int64_t get_utctime_ms(void);
// Sets the camera's clock to `sec` seconds since 1970 (UTC). Returns 0, or
// -1 for a time whose nanoseconds do not fit in 64 bits.
int orva_set_time(time_t sec);
int orva_set_time_ts(const struct timespec *ts);
// "hwclock -s" of the device: copies the hardware clock into the system
// clock. Here the root's clock file stands for the hardware clock, so this
// reads the offset kept there again. 0.
int orva_hwclock_s(void);

// Local time follows the POSIX rule in the root's "/tmp/TZ" (the file the
// cloud link writes, which the device's C library reads on every call),
// daylight-saving changes included; a changed file is taken at the next
// call. No file: UTC, or the offset of orva_set_tz_offset. A rule that does
// not parse gives UTC (its standard time when only the daylight part is
// bad), logged once.
//
// Tests: a fixed zone, seconds east of UTC (within +-86399; 0 or -1), that
// holds only while the root has no "/tmp/TZ"; it lives in the process only
// (orva_time_reload puts it back to 0).
int orva_set_tz_offset(int32_t seconds_east);
// The offset east of UTC in force now, in seconds (daylight time included).
int32_t orva_get_tz_offset(void);
// Local broken-down time of the camera (tm_isdst, tm_gmtoff and tm_zone
// set). Any thread.
struct tm *orva_localtime_r(const time_t *t, struct tm *out);
// Inverse of orva_localtime_r, normalising the fields as mktime does.
time_t orva_mktime_local(struct tm *tm);
// The zone rule orva_localtime_r would use now (one look at "/tmp/TZ"), for
// a walk over many times that should see one zone throughout and not look at
// the file once per time (orva_tz_offset_at on it gives the offset).
struct orva_tz_rule;
void orva_tz_current(struct orva_tz_rule *out);

// Monotonic helpers.
uint64_t orva_get_us(void);          // microseconds
uint32_t get_sys_uptime(void);       // seconds since the process's clock start

// Device-wide actions, which on this PC act on the simulated device: a reboot
// leaves the marker "/tmp/.orva_reboot" under the root and ends the process,
// so the monitor starts it again; a power-off leaves "/tmp/.orva_poweroff"
// and the monitor ends too. The process ends with status 0, or with the
// number in ORVA_END_STATUS when that is set (the unit tests set it, so a
// test that reboots the simulated device by mistake fails instead of ending
// early with success).
void orva_reboot(const char *reason) __attribute__((noreturn));
void orva_poweroff(const char *reason) __attribute__((noreturn));

// "sync; echo 3 > /proc/sys/vm/drop_caches" of the device: syncs, then writes
// "3\n" to the root's drop_caches file. 0, -1 when the file cannot be opened,
// -2 when the write fails.
int orva_drop_caches(void);

// Runs a fixed program with its arguments as a list (no shell; argv[0] is
// looked up in PATH), waits for it and returns its exit status (128 + the
// signal when one ended it), or -1 when it could not be run.
int orva_system(const char *const argv[]);

// Tests: reads the clock offset again from the current root (none there:
// 0), and the zone at the next local-time call. 0.
int orva_time_reload(void);
// Tests: handler of MSG_CLOCK_RELOAD (the process attaches it at start):
// orva_time_reload. A tool moves the camera's clock by shifting the offset
// in the root's clock file (orva_clock_file_shift) and sending that message;
// only the offset moves, never the host's clock or the zone. 0 or -1.
int orva_clock_reload_handler(uint32_t id, const void *data, uint32_t len);
int orva_clock_file_shift(int64_t seconds);

#ifdef __cplusplus
}
#endif
