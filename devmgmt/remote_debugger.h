// The module `remote_debugger`: while diagnose mode is on and a card is in,
// the system log (from the log writer's shared ring) and the kernel's lines
// go into a 5 MiB ring file of 4 KiB blocks on the card; and the download
// URL of the diagnose logs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ds_change_notice;
struct http_context;

void remote_debugger_register(void);
int remote_debugger_init(void);
int remote_debugger_start(void);
int remote_debugger_reload(struct ds_change_notice *notice);

int sd_log_handle_init(void);
int sd_log_file_init(void);
int format_sd_log_to_all_space(void);
int write_log_to_file(void);
// Message 95: queues the ring drain on the idle worker. 0 or -1.
int share_memory_write_sd_handle(uint32_t id, const void *data, uint32_t len);
// The ring drain (idle-worker job; also called directly by tests).
void share_memory_write_sd_impl(void *msg, void *unused1, void *unused2);
void kernel_log_handle(int fd, void *arg);
void write_buf_handle(void *arg);
int download_sd_logs_handle(struct http_context *ctx);

// Tests: logging on; the next block number and offset; the fill level; the
// number of lines appended; the kernel-log descriptor (-1 none).
int remote_debugger_logging_on(void);
void remote_debugger_position(uint32_t *next_no, uint32_t *next_offset, size_t *fill);
int remote_debugger_kmsg_fd(void);
// Tests: turn logging off as a reload would (frees the buffer).
void remote_debugger_off(void);
// Tests: what tells whether the card's folder is a mount point now
// (orva_is_mounted unless replaced; null puts that back).
void remote_debugger_set_mount_probe(int (*probe)(const char *dir));

#ifdef __cplusplus
}
#endif
