// The storage settings (see stm_config.h).
#include "storage/card/stm_config.h"

#include <stdio.h>
#include <string.h>

#include "core/datastore/ds.h"
#include "storage/card/stm_log.h"

namespace {

// N comes from the source array, so strnlen stays inside a field that lacks its terminator. Text
// that is too long is cut to dst_size - 1 characters; dst_size must be at least 1. Bytes after the
// new terminator keep their old values.
template <size_t N> void copy_text(char *dst, size_t dst_size, const char (&src)[N])
{
    size_t n = strnlen(src, N);
    if (n >= dst_size)
        n = dst_size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool read_disk(int n, HarddiskManageDisk *out)
{
    if (n < 1 || n > STM_DISK_COUNT)
        return false;
    char path[64];
    snprintf(path, sizeof path, HARDDISK_DISK_PATH "%d", n);
    // A section shorter than the struct is accepted, so the fields it does not reach must read as
    // zero.
    memset(out, 0, sizeof *out);
    return ds_read(path, out, sizeof *out) > 0;
}

} // namespace

// The checks come before the first copy, so on -1 both the disk object and `changed` are left as
// they were.
extern "C" int ds_read_disk_info(stm_disk *d, int n, int *changed)
{
    HarddiskManageDisk c;
    if (!d || !read_disk(n, &c))
        return -1;
    if (c.type != STM_DISK_LOCAL) {
        STM_ERR("[STM]disk type match failed");
        return -1;
    }
    if (!c.mnt[0]) {
        STM_ERR("[STM]disk config has no mnt");
        return -1;
    }
    if (!c.path[0]) {
        STM_ERR("[STM]disk config has no path");
        return -1;
    }
    stm_disk old = *d;
    copy_text(d->host, sizeof d->host, c.host);
    copy_text(d->mnt, sizeof d->mnt, c.mnt);
    copy_text(d->path, sizeof d->path, c.path);
    copy_text(d->username, sizeof d->username, c.username);
    copy_text(d->password, sizeof d->password, c.password);
    d->id = (uint8_t)n;
    // copy_text leaves the bytes behind the terminator alone, so the memcmp over whole fields sees
    // no difference when the text stayed the same.
    if (changed)
        *changed = memcmp(old.host, d->host, sizeof d->host) || strcmp(old.mnt, d->mnt) || strcmp(old.path, d->path) ||
                   memcmp(old.username, d->username, sizeof d->username) ||
                   memcmp(old.password, d->password, sizeof d->password) || old.id != d->id;
    return 0;
}

// The path is copied out before the type is checked: for a disk that is not local `out` is filled
// although the answer is -1.
extern "C" int stm_disk_config_path(int n, char *out, size_t size)
{
    HarddiskManageDisk c;
    if (!out || !size || !read_disk(n, &c))
        return -1;
    copy_text(out, size, c.path);
    return c.type == STM_DISK_LOCAL ? 0 : -1;
}

extern "C" int stm_disk_id_by_path(const char *path)
{
    if (!path)
        return -1;
    for (int n = 1; n <= STM_DISK_COUNT; n++) {
        // As large as the path field of the section, so the path is compared uncut.
        char p[257];
        if (stm_disk_config_path(n, p, sizeof p) == 0 && strcmp(p, path) == 0)
            return n;
    }
    return -1;
}

extern "C" int ds_read_partition_spec(stm_type_param *row, int type)
{
    if (!row || type < 0 || type >= STM_TYPE_COUNT) {
        STM_ERR("[STM]ds partition config path get failed");
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/harddisk_manage/%s", stm_get_storage_type_name(type));
    HarddiskManageType t;
    // The struct is not cleared beforehand, so just a full-sized section is taken; on failure the
    // row keeps its old values.
    if (ds_read(path, &t, sizeof t) != (int)sizeof t) {
        STM_ERR("[STM]ds read config path \"%s\" failed", path);
        return -1;
    }
    row->ratio = t.ratio;
    row->data_file_size = t.data_file_size;
    row->min_event_size = t.min_event_size;
    // Type 0 gets factor 1 whatever the section says.
    row->event_overlay_factor = type == 0 ? 1 : t.event_overlay_factor;
    row->event_cache_wr_intv = t.event_cache_wr_intv;
    row->event_min_duration = t.event_min_duration;
    return 0;
}

extern "C" int ds_load_common_config(void)
{
    uint32_t loop = 0;
    if (ds_read(HARDDISK_PATH, &loop, sizeof loop) != (int)sizeof loop)
        return -1;
    // Any non-zero setting is stored as 1. Without a disk table the value is dropped and the call
    // still succeeds.
    if (g_disk_manager)
        g_disk_manager->loop = loop ? 1 : 0;
    return 0;
}

extern "C" int ds_read_mac(uint8_t *buf, size_t size)
{
    if (!buf || size < 6)
        return -1;
    uint8_t mac[6];
    if (ds_read("/zt_manage/info", mac, sizeof mac) != (int)sizeof mac)
        return -1;
    memcpy(buf, mac, 6);
    return 0;
}

// The word is little-endian: bytes 0x00, 0x08 at offset 2 give 2048. A short section leaves the
// bytes it does not reach at zero.
extern "C" int ds_read_video_cfg(uint16_t *a, uint8_t *b)
{
    if (!a || !b) {
        STM_ERR("[STM]invalid para");
        return -1;
    }
    uint8_t sec[64] = {};
    if (ds_read("/video/main", sec, sizeof sec) == 0)
        return -1;
    *a = (uint16_t)(sec[2] | sec[3] << 8);
    *b = sec[48];
    return 0;
}
