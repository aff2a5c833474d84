// The device-command layer: the fixed command lines the modules run on the
// device ("insmod ...", "/sbin/debug_speaker_test.sh 1 50 3 &", "echo X >
// /proc/...", "reboot"), carried out on the simulated device and its root,
// never on the host.
//
// A line is split into arguments (blanks separate them; '...' and "..."
// quote, a backslash escapes the next character) and run as an argument
// list: there is never a shell. What it may hold:
//
//   PROGRAM ARGS...            a program of the device, looked up under the
//                              root (an absolute name as it stands under the
//                              root, a bare name in the root's /sbin,
//                              /usr/sbin, /bin, /usr/bin); a missing one
//                              answers 127, as a shell would
//   ... > FILE, ... >> FILE    the output written to (appended to) FILE
//                              under the root (/proc, /sys included)
//   A | grep [-q] B            DEVCMD_MATCH when A ran and a line of its
//                              output holds the text B (those lines are the
//                              output, none with -q), DEVCMD_NO_MATCH when A
//                              ran and none does; an A that could not run
//                              answers as A alone (orva_devcmd_not_run)
//   ... &                      detached: the program runs on, the line
//                              answers 0 at once
//
// Programs the layer carries out itself: "reboot" (and "reboot -f"): the
// simulated reboot (orva_reboot); "insmod"/"rmmod": load nothing, they add
// or remove the module's line in the root's "/proc/modules", which "lsmod"
// prints; "touch", "rm" ("-f", "-r"), "chmod" and "mkdir" ("-p") on the
// root's files; "echo" ("-n", "-e" ignored), "sync", "sleep", "cat" and "mv"
// on the root's files. The Wi-Fi chip's: "ifconfig NAME" (busybox's lines)
// and "ifconfig NAME [ADDR] [netmask M] [mtu N] [up|down]", "brctl
// addif|delif BR IF", by ioctl on the namespace's interfaces (netsafe.h:
// nothing changes outside a test's namespace); a "wlan..." interface exists
// only while the "8192eu" module is listed. "kill [-9] PID", "killall NAME"
// and "busybox killall NAME" reach only a daemon this layer started (its pid
// file, its name), never a process found by name. "hostapd" and
// "wpa_supplicant" are the root's programs, else, under the namespace
// opt-in only, the host's. From the host only
// programs that change nothing outside the root run: "tar" (absolute
// arguments mapped under the root, members kept inside it) and "busybox
// tftp" ("tftp" alone means the same; absolute arguments mapped). Any other
// busybox applet answers 127.
//
// Every line, and every argument list, is appended to the root's
// DEVCMD_LOG_PATH before it runs. Programs run with the root as working
// directory and the process's environment (ORVA_ROOT included), so a
// recording stand-in under the root knows where it is.
//
// Results: the exit status (0..255; 128 + N when signal N ended the
// program), 127 for a program the device does not have, 126 for one that
// cannot be run, -1 for a line that cannot be parsed or holds an operator
// the layer does not carry ("; && || <" and the like). Any thread; a line
// without "&" waits for its program.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVCMD_LOG_PATH "/tmp/.orva_devcmd.log"
#define DEVCMD_MODULES_PATH "/proc/modules"

// Results of the "A | grep B" form when A ran. A shell would answer 1 for
// an A that is missing too; here that stays 127 (126, -1), so a caller can
// tell "not there" from "could not look".
#define DEVCMD_MATCH 0
#define DEVCMD_NO_MATCH 1

// Ends every daemon this layer started (its pid file names it and its name
// matches) and every detached program still running: SIGTERM, then SIGKILL
// for what is left after wait_ms; returns when they are gone (or a second
// later) with the number still there. The process runs it at its exit once
// it has started one, so a camera that stops leaves nothing behind.
#define DEVCMD_END_WAIT_MS 3000
int orva_devcmd_end_daemons(int wait_ms);

// Non-zero for a result that says the line did not run at all: a program
// the device does not have (127), one that cannot be run (126), a line the
// layer refuses (-1).
int orva_devcmd_not_run(int rc);

// Runs one fixed command line.
int orva_devcmd(const char *line);
// The same, with the program's standard output (or the built-in's) kept in
// out[0..size) (terminated, cut to fit; out may be NULL).
int orva_devcmd_read(const char *line, char *out, size_t size);
// Runs a device program (argv[0]) with its arguments as they stand: values
// that come from a peer are passed this way, never inside a line. detach
// non-zero: as "&".
int orva_devcmd_argv(const char *const argv[], int detach);
// The same, waiting, with the program's output kept as orva_devcmd_read
// keeps it.
int orva_devcmd_argv_read(const char *const argv[], char *out, size_t size);

#ifdef __cplusplus
}
#endif
