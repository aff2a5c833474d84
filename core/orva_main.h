// Process start-up: the state reports to the process monitor, the pseudo
// module final_stage, the init thread and the signal handling.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_ORVA_MAIN 5

// Payload of message 38: char name[64] (zero-filled), then i32 pid.
#define ORVA_STATE_NAME_LEN 64
#define ORVA_STATE_REPORT_LEN 68

int orva_report_state(const char *name);
// First step of the registration list: event loop, bus, final_stage.
int preinit_main(void);
// The process entry (main() only calls this).
int orva_main(int argc, char **argv);
void *orva_init_routine(void *arg);
int final_start(void);
void orva_alive_timer_cb(void *arg);
int orva_main_finish(void);
void orva_signal_handler(int signo);

#ifdef __cplusplus
}
#endif
