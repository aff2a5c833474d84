// Picture store on the card.
#include "storage/card/stg_snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/orva_root.h"
#include "platform/utils.h"
#include "storage/card/stg_io.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_log.h"

namespace {

using stg_io::exists;
using stg_io::pread_full;
using stg_io::pwrite_full;

// The id is zero-padded to five digits, so id 7 ends in 00007.pic, and a longer id keeps its full
// length.
std::string pic_path(uint32_t id)
{
    char name[64];
    snprintf(name, sizeof name, STM_MOUNT_DIR "/" STM_FILE_PREFIX "%05u.pic", id);
    return orva_path(name);
}

} // namespace

// Writes into a file that must already exist, as it is opened without O_CREAT. With offset 4096,
// ext_size 512 and length 1000 the header takes bytes 4096 to 4159 and the data starts at 4608. A
// picture of length 0 is stored as its header alone.
extern "C" int Snapshot_Add(const stm_pic_location *loc, const void *data)
{
    if (!loc || (!data && loc->length)) {
        STM_ERR("[STM]params error!");
        return -1;
    }
    // The data starts ext_size bytes after the start of the header, so a smaller value would let
    // the data overwrite the header.
    if (loc->ext_size < STM_PIC_HEADER_SIZE) {
        STM_ERR("[STM]pic_extsize(%u) error", loc->ext_size);
        return -1;
    }
    std::string path = pic_path(loc->pic_file_id);
    if (!exists(path)) {
        STM_ERR("[STM]pic file(%s) not exist!", path.c_str());
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]open file(%s) fail!err(%s)", path.c_str(), strerror(errno));
        return -1;
    }
    pic_header h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, "snapshot", 8);
    h.pic_id = loc->pic_id;
    // The checksum covers the picture data without the header; Snapshot_Get computes it again over
    // the bytes it reads back.
    h.crc = stm_crc32(data, loc->length);
    uint8_t img[STM_PIC_HEADER_SIZE];
    stm_pic_header_to_card(&h, img);
    int ret = -1;
    if (pwrite_full(fd, img, sizeof img, (off_t)loc->offset) != (ssize_t)sizeof img) {
        STM_ERR("[STM]write pic header fail!err(%s)", strerror(errno));
    } else if (loc->length &&
               pwrite_full(fd, data, loc->length, (off_t)loc->offset + loc->ext_size) != (ssize_t)loc->length) {
        STM_ERR("[STM]write pic data fail!err(%s)", strerror(errno));
    } else {
        // Dirty pages cannot be discarded from the page cache, so the data is flushed before the
        // range is dropped.
        fdatasync(fd);
        drop_file_cache_range(fd, loc->offset, (int64_t)loc->ext_size + loc->length, 0);
        STM_INFO("[STM]write pic_id(%u) size(%u) crc(%u)", loc->pic_id, loc->length, h.crc);
        ret = 0;
    }
    close(fd);
    return ret;
}

// `out` is filled before the checks, so it holds the decoded header even when the answer is -1.
extern "C" int stm_parse_pic_header(const uint8_t card[STM_PIC_HEADER_SIZE], uint32_t want_id, pic_header *out)
{
    pic_header h;
    stm_pic_header_from_card(card, &h);
    if (out)
        *out = h;
    // The 16-byte field may come from the card without a terminator, so strcmp works on a
    // terminated copy.
    char magic[17];
    memcpy(magic, h.magic, 16);
    magic[16] = 0;
    if (strcmp(magic, "snapshot") != 0) {
        STM_ERR("[STM]pic_id(%u) maigc invalid!", want_id);
        return -1;
    }
    if (h.pic_id != want_id) {
        STM_ERR("[STM]pic_id(%u) head pic_id(%u) error!", want_id, h.pic_id);
        return -1;
    }
    return 0;
}

// Reads and checks the header first, so `buffer` stays untouched when the place holds another
// picture or none.
extern "C" int Snapshot_Get(const stm_pic_location *loc, void *buffer)
{
    if (!loc || (!buffer && loc->length)) {
        STM_ERR("[STM]params error!");
        return -1;
    }
    std::string path = pic_path(loc->pic_file_id);
    if (!exists(path)) {
        STM_ERR("[STM]pic file(%s) not exist!", path.c_str());
        return -1;
    }
    if (loc->ext_size < STM_PIC_HEADER_SIZE) {
        STM_ERR("[STM]pic_extsize(%u) error", loc->ext_size);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]open file(%s) fail!err(%s)", path.c_str(), strerror(errno));
        return -1;
    }
    uint8_t img[STM_PIC_HEADER_SIZE];
    ssize_t r = pread_full(fd, img, sizeof img, (off_t)loc->offset);
    pic_header h;
    int ret = -1;
    if (r != (ssize_t)sizeof img) {
        STM_ERR("[STM]read file(%s) fail! ret(%d) err(%s)", path.c_str(), (int)r, strerror(errno));
    } else if (stm_parse_pic_header(img, loc->pic_id, &h) == 0) {
        r = loc->length ? pread_full(fd, buffer, loc->length, (off_t)loc->offset + loc->ext_size) : 0;
        if (r != (ssize_t)loc->length) {
            STM_ERR("[STM]read file(%s) fail! ret(%d) err(%s)", path.c_str(), (int)r, strerror(errno));
        } else {
            // A checksum mismatch is logged but does not fail the read: the caller still gets 0
            // and the bytes as they were read.
            if (stm_crc32(buffer, loc->length) != h.crc)
                STM_WARN("[STM]pic_checksum fail!");
            ret = 0;
        }
    }
    drop_file_cache_range(fd, loc->offset, (int64_t)loc->ext_size + loc->length, 0);
    close(fd);
    return ret;
}

// Finds the next picture file that exists on the card, in ring order after `curr_id`. Needs the
// index info to be initialised and 0 <= curr_id < pic_file_num.
extern "C" int Snapshot_NextId(int curr_id)
{
    stm_index_info *info = stm_get_index_info();
    if (!info->initialised) {
        STM_ERR("[STM]index info is not init!");
        return -1;
    }
    int n = (int)info->pic_file_num;
    if (curr_id < 0 || curr_id >= n) {
        STM_ERR("[STM]curr_id(%d) pic_nums(%d)", curr_id, n);
        return -1;
    }
    int next = -1;
    // The current id is tried last: with 4 files and curr_id 2 the order is 3, 0, 1, 2. The result
    // can thus be curr_id itself, or -1 when no file exists.
    for (int i = 0; i < n; i++) {
        int id = (curr_id + 1 + i) % n;
        if (exists(pic_path((uint32_t)id))) {
            next = id;
            break;
        }
    }
    STM_INFO("[STM]pic curr_id(%d) next_id(%d)", curr_id, next);
    return next;
}
