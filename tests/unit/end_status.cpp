// Linked into every unit test binary: a simulated reboot or power-off ends
// the process with status 86 instead of 0, so a test that restarts the
// device by mistake fails rather than ending early as a success. Tests that
// mean to restart it do so in a child process and read its status.
#include <stdlib.h>

namespace {
struct EndStatus {
    EndStatus() { setenv("ORVA_END_STATUS", "86", 0); }
} g_end_status;
} // namespace
