// The diagnose log's formats: the 5 MiB ring file of 4 KiB blocks on the
// card, its block headers and lines, the scan that finds where the ring goes
// on, the lines of the log writer's shared ring and the payload of its
// "log written" message. Pure functions over byte spans (fuzzed).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DIAG_FILE_SIZE = 5242880,
    DIAG_BLOCK = 4096,
    DIAG_BLOCKS = DIAG_FILE_SIZE / DIAG_BLOCK,
    DIAG_HEAD = 32,             // block header
    DIAG_USABLE_END = 4094,     // bytes 4094 and 4095 are the block's end
    DIAG_SCAN_BYTES = 512,      // what the scan reads of each block
    DIAG_RING_SIZE = 65536,     // the log writer's shared ring
    DIAG_TEXT_KEEP = 160,       // text of the last copied line kept
    DIAG_KLINE_MAX = 512,
};

#define DIAG_LOG_PATH "/tmp/mnt/harddisk_1/diagnose_log"
// The log writer's ring is the main log area (System V keys 444348 and
// 444347 before orva_ipc_key: LOG_MAIN_SHM_KEY and LOG_MAIN_SEM_KEY).

// A block never written: spaces, byte 4094 zero, byte 4095 '\n'.
void diag_block_blank(uint8_t block[DIAG_BLOCK]);
// Blanks the block and writes the header of block `no` begun at local time
// `tm`. Returns the fill level (32).
size_t diag_block_start(uint8_t block[DIAG_BLOCK], uint32_t no, const struct tm *tm);

// Result of the scan of an existing file.
typedef struct DiagScan {
    int format;            // 1: the file is formatted anew, start at 0
    uint32_t next_no;      // next block number
    uint32_t next_offset;  // file offset of the next block
    uint32_t highest_no;
    uint32_t highest_offset;
    int bad_head;          // 1 a header without its number, 2 without ')'
} DiagScan;
// The scan reads each block's head from offset 0 on: the first block that
// is not a written block ends it, and the highest number seen decides where
// the ring goes on (the block after it, offset 0 after the last block). A
// file with no written block, or a header that does not parse, is formatted
// anew. A file whose only written block is block 0 goes on at block 1.
// Reads the first DIAG_SCAN_BYTES bytes of the block at `offset` into `out`:
// 0, or -1 when it cannot be read.
typedef int (*diag_read_head_fn)(void *ctx, uint32_t offset, uint8_t *out);
int diag_scan(diag_read_head_fn read_head, void *ctx, DiagScan *out);
// The same over a file image in memory (tests and fuzzing).
int diag_scan_image(const uint8_t *img, size_t size, DiagScan *out);

// One line of the shared ring ("<level>seconds[text", zero-terminated,
// `len` bytes without the zero): 0 with level, time and the text from its
// first '[' (pointer into the line, `text_len` bytes), or -1.
int diag_ring_line_parse(const char *line, size_t len, int *level, long *secs, const char **text,
                         size_t *text_len);

// File lines: "<level>YYYY-MM-DD hh:mm:ss[...]\r\n" for a ring line and
// "<6>YYYY-MM-DD hh:mm:ss[KERNEL]...\r\n" for a kernel line (text after its
// first ']'). The length written into `out` (at most size - 1, cut when
// longer), 0 when the kernel line has no ']'.
size_t diag_format_ring_line(char *out, size_t size, int level, const struct tm *tm, const char *text,
                             size_t text_len);
size_t diag_format_kernel_line(char *out, size_t size, const struct tm *tm, const char *kline, size_t len);

// The "log written" payload {u32 length, u32 end, u32 window} (host order,
// the writer is on the same machine). 0, or -1 for another size.
typedef struct DiagRingMsg {
    uint32_t length;
    uint32_t end;
    uint32_t window;
} DiagRingMsg;
int diag_ring_msg_parse(const void *data, size_t len, DiagRingMsg *out);

// Where the ring drain starts: right after the last copied line (its time,
// level and text) when it is found between end - window - length and end,
// else end - length; 0 when nothing was copied yet.
typedef struct DiagLastLine {
    int have;
    int level;
    long secs;
    char text[DIAG_TEXT_KEEP + 1];
} DiagLastLine;
uint32_t diag_ring_resume(const uint8_t *ring, size_t ring_size, const DiagRingMsg *m, const DiagLastLine *last);

#ifdef __cplusplus
}
#endif
