// The MP4 reader over any bytes: parse the movie box, load the event marks,
// seek (from the file start and relative to a mark), read every sample, and
// run the table check. Nothing may read or write outside its buffers.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "storage/playback/mp4demux.h"

namespace {

void read_all(MP4Demux *d, int limit)
{
    for (int i = 0; i < limit; i++) {
        int r = MP4DemuxParse(d);
        if (r < 0 && r != MP4DEMUX_FULL)
            return;
        if (r == MP4DEMUX_END)
            return;
        MP4DemuxTakeSample(d);
    }
}

void one_pass(int fd, uint32_t seek_mode, uint32_t seconds)
{
    MP4Demux *d = MP4DemuxCreate();
    if (!d)
        return;
    if (MP4DemuxSetMode(d, MP4DEMUX_FLAG_WINDOW) == 0 && MP4DemuxSetFile(d, fd, 4096) == 0 &&
        MP4DemuxParseUntilMoov(d) == 0) {
        MP4DemuxMarksReady(d);
        if (seek_mode != 2) {
            MP4DemuxSetSeek(d, seek_mode, seconds, 0);
            MP4DemuxSeek(d);
        }
        read_all(d, 20000);
        MP4DemuxCheckTables(d);
    }
    MP4DemuxRelease(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("mp4", 0);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    one_pass(fd, 2, 0);
    one_pass(fd, MP4DEMUX_SEEK_FILE, size ? data[size - 1] % 8 : 0);
    one_pass(fd, MP4DEMUX_SEEK_MARK, 1);
    close(fd);
    return 0;
}
