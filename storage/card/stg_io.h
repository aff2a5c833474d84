// Small file helpers the card layout and the snapshot store share: whole
// positioned reads and writes that retry on EINTR, and a plain existence
// test.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace stg_io {

inline bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Reads up to `len` bytes at `off`; stops early at the end of the file.
// The count read, or -1 on an error before anything was read.
inline ssize_t pread_full(int fd, void *buf, size_t len, off_t off)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = pread(fd, static_cast<uint8_t *>(buf) + got, len - got, off + (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return got ? (ssize_t)got : -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

// Writes `len` bytes at `off`. The count written, or -1 on an error (or a
// write of nothing) before anything was written.
inline ssize_t pwrite_full(int fd, const void *buf, size_t len, off_t off)
{
    size_t done = 0;
    while (done < len) {
        ssize_t r = pwrite(fd, static_cast<const uint8_t *>(buf) + done, len - done, off + (off_t)done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return done ? (ssize_t)done : -1;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

}  // namespace stg_io
