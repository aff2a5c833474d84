// Storage data models and the disk-management interface (see storage_api.h).
#include "storage/storage_api.h"
#include "storage/card/stm_v1_store.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_config.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"
#include "storage/storage_services.h"

namespace {

// The packed structs are the stored form of the model values, and the number that ends each switch
// or integer descriptor further down is the byte offset of its field. Packing rules out padding,
// so the offsets can be written by hand. Changing a field means changing its descriptor too.
typedef struct __attribute__((packed)) StorageCapability {
    uint32_t smart_playback_capability;
} StorageCapability;
typedef struct __attribute__((packed)) TimeJump {
    uint32_t enabled;
    uint32_t time_jump_threshold;
} TimeJump;
typedef struct __attribute__((packed)) RecordTimeLimit {
    uint32_t enabled;
    uint32_t max_record_time;
} RecordTimeLimit;
// Two 16-bit fields make 4 bytes. plan_advance_read and plan_advance_set transfer the whole struct
// at once, so its size and the offsets 0 and 2 in k_adv_opts have to stay in step.
typedef struct __attribute__((packed)) PlanAdvance {
    uint16_t pre_record;
    uint16_t delay_record;
} PlanAdvance;
typedef struct __attribute__((packed)) Switch {
    uint32_t enabled;
} Switch;
// Each array has one byte more than the length in its descriptor, for the terminator: 32
// characters in value[33] put change_pts at offset 33, where 3 characters fill its 4 bytes.
typedef struct __attribute__((packed)) ScaleCapability {
    char value[33];
    char change_pts[4];
} ScaleCapability;
typedef struct __attribute__((packed)) SdAvailable {
    uint32_t sd_available;
} SdAvailable;

MD_NAMES(k_disk_type, "local", "remote");

const ds_option_desc k_harddisk_opts[] = {MD_SW(HarddiskManageHarddisk, loop, 0)};
// For text options the first number is the offset and the second the longest text without its
// terminator. Each next offset is offset + length + 1: host 4 + 8 + 1 = 13 for path, 13 + 256 + 1
// = 270 for mnt, then 527 for username and 536 for password.
const ds_option_desc k_disk_opts[] = {
    MD_ENUM(HarddiskManageDisk, type, 0, k_disk_type), MD_STR(HarddiskManageDisk, host, 4, 8),
    MD_STR(HarddiskManageDisk, path, 13, 256),        MD_STR(HarddiskManageDisk, mnt, 270, 256),
    MD_STR(HarddiskManageDisk, username, 527, 8),     MD_PWD(HarddiskManageDisk, password, 536, 8),
};
// Six 32-bit values in a row, hence offsets in steps of 4. The five partition sections below share
// this one layout.
const ds_option_desc k_type_opts[] = {
    MD_U32(HarddiskManageType, ratio, 0),
    MD_U32(HarddiskManageType, data_file_size, 4),
    MD_U32(HarddiskManageType, min_event_size, 8),
    MD_U32(HarddiskManageType, event_overlay_factor, 12),
    MD_U32(HarddiskManageType, event_cache_wr_intv, 16),
    MD_U32(HarddiskManageType, event_min_duration, 20),
};
const ds_segment_desc k_harddisk_seg[] = {
    MD_SEG("harddisk", DS_LIMIT_RW, DS_ACCESS_ROOT, HarddiskManageHarddisk, k_harddisk_opts)};
const ds_segment_desc k_disk_seg[] = {MD_SEG("harddisk_", DS_LIMIT_RW, DS_ACCESS_ROOT, HarddiskManageDisk, k_disk_opts)};
const ds_segment_desc k_type_seg[] = {MD_SEG("type", DS_LIMIT_RW, DS_ACCESS_ROOT, HarddiskManageType, k_type_opts)};
const ds_section_desc k_harddisk_sec[] = {{"harddisk", 1, k_harddisk_seg}};
// Both disks use the same segment description, so a field added to k_disk_opts appears in
// harddisk_1 and harddisk_2 alike.
const ds_section_desc k_disk_sec[] = {{"harddisk_1", 1, k_disk_seg}, {"harddisk_2", 1, k_disk_seg}};
const ds_section_desc k_type_sec[] = {
    {"video", 1, k_type_seg},    {"picture", 1, k_type_seg},        {"crossline", 1, k_type_seg},
    {"msg_push", 1, k_type_seg}, {"passenger_flow", 1, k_type_seg},
};
// The number before each section array is its length, written by hand (1, 2 and 5). Adding a
// section without raising it would leave the new one out.
const ds_table_desc k_harddisk_tables[] = {
    {"harddisk", DS_ATTR_CONFIG, 0, 0, 1, k_harddisk_sec},
    {"disk", DS_ATTR_CONFIG, 0, 0, 2, k_disk_sec},
    {"partition", DS_ATTR_CONFIG, 0, 0, 5, k_type_sec},
};

const ds_option_desc k_cap_opts[] = {MD_SW(StorageCapability, smart_playback_capability, 0)};
const ds_segment_desc k_cap_seg[] = {MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ROOT, StorageCapability, k_cap_opts)};
const ds_section_desc k_cap_sec[] = {{"capability", 1, k_cap_seg}};
const ds_table_desc k_cap_tables[] = {{"capability", DS_ATTR_CONFIG, 0, 0, 1, k_cap_sec}};

const ds_option_desc k_jump_opts[] = {MD_SW(TimeJump, enabled, 0), MD_U32(TimeJump, time_jump_threshold, 4)};
const ds_option_desc k_limit_opts[] = {MD_SW(RecordTimeLimit, enabled, 0), MD_U32(RecordTimeLimit, max_record_time, 4)};
const ds_option_desc k_adv_opts[] = {MD_U16(PlanAdvance, pre_record, 0), MD_U16(PlanAdvance, delay_record, 2)};
const ds_segment_desc k_jump_seg[] = {
    MD_SEG("time_jump_threshold", DS_LIMIT_RW, DS_ALLOW_DEFAULT, TimeJump, k_jump_opts)};
const ds_segment_desc k_limit_seg[] = {
    MD_SEG("record_time_restriction", DS_LIMIT_RW, DS_ALLOW_DEFAULT, RecordTimeLimit, k_limit_opts)};
const ds_segment_desc k_adv_seg[] = {MD_SEG("plan_advance", DS_LIMIT_RW, DS_ALLOW_DEFAULT, PlanAdvance, k_adv_opts)};
// Three sections with different structs share one table. The plan_advance hooks below read and
// write only the last of them.
const ds_section_desc k_plan_sec[] = {
    {"time_jump_threshold", 1, k_jump_seg},
    {"record_time_restriction", 1, k_limit_seg},
    {"plan_advance", 1, k_adv_seg},
};
const ds_table_desc k_plan_tables[] = {{"plan_advance", DS_ATTR_CONFIG, 0, 0, 3, k_plan_sec}};

const ds_option_desc k_rec_audio_opts[] = {MD_SW(Switch, enabled, 0)};
const ds_segment_desc k_rec_audio_seg[] = {MD_SEG("record_audio", DS_LIMIT_RW, DS_ACCESS_ROOT, Switch, k_rec_audio_opts)};
const ds_section_desc k_rec_audio_sec[] = {{"record_audio", 1, k_rec_audio_seg}};
const ds_table_desc k_rec_audio_tables[] = {{"record_audio", DS_ATTR_CONFIG, 0, 0, 1, k_rec_audio_sec}};

const ds_option_desc k_scale_opts[] = {MD_STR(ScaleCapability, value, 0, 32), MD_STR(ScaleCapability, change_pts, 33, 3)};
const ds_segment_desc k_scale_seg[] = {
    MD_SEG("scale_capability", DS_LIMIT_RO, DS_ACCESS_ROOT, ScaleCapability, k_scale_opts)};
const ds_section_desc k_scale_sec[] = {{"scale_capability", 1, k_scale_seg}};
const ds_table_desc k_scale_tables[] = {{"scale_capability", DS_ATTR_CONFIG, 0, 0, 1, k_scale_sec}};

const ds_option_desc k_sd_avail_opts[] = {MD_SW(SdAvailable, sd_available, 0)};
const ds_segment_desc k_sd_avail_seg[] = {
    MD_SEG("sd_available", DS_LIMIT_RW, DS_ACCESS_ROOT, SdAvailable, k_sd_avail_opts)};
const ds_section_desc k_sd_avail_sec[] = {{"sd_available", 1, k_sd_avail_seg}};
const ds_table_desc k_sd_avail_tables[] = {{"sd_available", DS_ATTR_CONFIG, 0, 0, 1, k_sd_avail_sec}};

const ds_module_desc k_harddisk_manage = MD_TABLES_ONLY("harddisk_manage", k_harddisk_tables);
const ds_module_desc k_storage_capability = MD_TABLES_ONLY("storage_capability", k_cap_tables);
const ds_module_desc k_plan_advance = MD_TABLES_ONLY("plan_advance", k_plan_tables);
const ds_module_desc k_record_audio = MD_TABLES_ONLY("audio_config", k_rec_audio_tables);
const ds_module_desc k_playback = MD_TABLES_ONLY("playback", k_scale_tables);
const ds_module_desc k_sd_available = MD_TABLES_ONLY("sd_available", k_sd_avail_tables);

// Modules whose actions others register, without tables.
#define NO_TABLES(n)                                                                                                 \
    ds_module_desc                                                                                                   \
    {                                                                                                                \
        .name = (n), .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr, .stop = nullptr,        \
        .table_count = 0, .tables = nullptr, .watch_count = 0, .watches = nullptr                                    \
    }
const ds_module_desc k_no_tables[] = {NO_TABLES("dulo_playback"), NO_TABLES("media"), NO_TABLES("usr_def_audio_alarm")};

void add_text(json_object *o, const char *key, const char *v) { jso_add_string(o, key, v); }

// Numbers go out as decimal text. The largest 64-bit value has 20 digits, so 32 bytes are enough.
void add_uint_text(json_object *o, const char *key, unsigned long long v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", v);
    jso_add_string(o, key, buf);
}

// Adds two fields for one size: the readable text under the key itself and the exact byte count
// under the key with "_accurate" appended. With key "free_space" and v 1024 the second is
// "free_space_accurate": "1024B".
void add_size(json_object *o, const char *key, uint64_t v)
{
    char buf[48];
    stm_size_text(v, buf, sizeof buf);
    jso_add_string(o, key, buf);
    char acc[64];
    snprintf(acc, sizeof acc, "%s_accurate", key);
    snprintf(buf, sizeof buf, "%lluB", (unsigned long long)v);
    jso_add_string(o, acc, buf);
}

// The in-memory index is read under the disk reference: a removal sets the
// status first and then waits for the reference before it frees the index.
struct DiskRef {
    // Taking the reference in the constructor and giving it back in the destructor covers each way
    // out of disk_info, the early return without an object included.
    DiskRef() { StgDisk_RefTake(); }
    ~DiskRef() { StgDisk_RefRelease(); }
};

// Builds the hd_info fields of one disk, or returns null when the object can't be created. The
// reference is taken before the disk entry is looked up and held to the end, because the
// partitions and the in-memory index are read on the way.
json_object *disk_info(int n)
{
    DiskRef ref;
    json_object *o = jso_new_obj();
    if (!o)
        return nullptr;
    // A disk without an entry is described from a zeroed record: online is 0, so it shows as
    // "offline" with zero sizes, and the code below needs no null checks on d.
    stm_disk *d = stm_get_disk(n);
    stm_disk empty{};
    if (!d)
        d = &empty;
    // Copied once, so that usable, the status text and the percentage come from the same values
    // even if the entry changes in the meantime. Durations, start time and loop state are given
    // only for a usable disk, that is one online and normal or full.
    const int32_t status = d->status, online = d->online;
    const bool usable = online && (status == STM_DISK_NORMAL || status == STM_DISK_FULL);
    add_uint_text(o, "disk_name", (unsigned)n);
    add_text(o, "rw_attr", online && d->mode == 1 && !d->write_protect ? "rw" : "r");
    add_text(o, "status", online ? stm_disk_status_name(status) : "offline");
    add_text(o, "detect_status", online ? stm_detect_status_name(d->detect_status) : "offline");
    jso_add_int(o, "write_protect", d->write_protect);
    // Offline or without a known capacity gives 0, a normal disk 100, another status the format
    // progress.
    int percent = !online || d->total_capacity == 0 ? 0 : status == STM_DISK_NORMAL ? 100 : d->format_progress;
    // A disk being formatted may have a capacity of 0, which the line above turns into 0 percent.
    // With capacity 0 and progress 40, this step brings the result back to 40.
    if (status == STM_DISK_FORMATTING && online)
        percent = d->format_progress;
    add_uint_text(o, "percent", (unsigned)percent);
    add_text(o, "type", d->kind ? "remote" : "local");
    add_text(o, "record_duration", "0");
    // The free space of the disk is the sum over its storage types; a type without a partition
    // adds nothing.
    uint64_t free_sum = 0;
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        partition_info *p = stm_get_partition(n, t);
        if (p)
            free_sum += p->space_info.avail;
    }
    uint32_t free_dur = 0;
    // A failed calculation is reported as 0, whatever it may have left in free_dur.
    if (usable && get_record_free_duration(free_sum, &free_dur) != 0)
        free_dur = 0;
    add_uint_text(o, "record_free_duration", free_dur);
    uint32_t earliest = 0;
    // The v1 layout looks up the earliest recording on the disk itself, for whichever disk was
    // asked. The other layout takes it from the in-memory index, and only for disk 1. No result,
    // or a failed search, stays 0.
    if (usable && StgDisk_IsV1Layout()) {
        if (search_starttime_on_disk_binary(n, 0, &earliest) != 0)
            earliest = 0;
    } else if (usable && n == 1) {
        earliest = IndxMem_GetEarliestTime();
    }
    add_uint_text(o, "record_start_time", earliest);
    add_uint_text(o, "loop_record_status", usable && g_disk_manager ? g_disk_manager->loop : 0);
    add_size(o, "total_space", online ? d->total_capacity : 0);
    add_size(o, "free_space", online ? free_sum : 0);
    // Both size fields are written for each storage type even when the partition is absent or the
    // disk offline, with 0 as the value, so the set of keys doesn't depend on the disk's state.
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        partition_info *p = stm_get_partition(n, t);
        char key[64];
        snprintf(key, sizeof key, "%s_total_space", stm_get_storage_type_name(t));
        add_size(o, key, online && p ? p->space_info.total : 0);
        snprintf(key, sizeof key, "%s_free_space", stm_get_storage_type_name(t));
        add_size(o, key, online && p ? p->space_info.avail : 0);
    }
    return o;
}

// ---- hd_manage console

const char *const k_usage = "\nUsage: hd_manage [METHOD] [OBJ]\n[METHOD] [OBJ]:\n"
                            "-   format '{\"disk_id\": DISK_ID}'                    disk_id starts from 1\n"
                            "-   help                                               display usage of hd_manage";

int hd_manage_help(json_object *)
{
    printf("%s\n", k_usage);
    return 0;
}

// The 2 in the table below is the number of entries here and must grow with them.
const dms_cmd_entry k_hd_cmds[] = {{"format", hd_manage_format}, {"help", hd_manage_help}};
const dms_cmd_table k_hd_tables[] = {{"hd_manage", k_hd_cmds, 2}};
const dms_cmd_object k_hd_object = {"hd_manage", k_hd_tables, 1};

int hd_manage_cmd(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_hd_object);
}

// Success means exactly sizeof *v bytes were read; an error or a shorter value is a failure, so
// callers don't use a partly filled struct.
int plan_advance_read(PlanAdvance *v)
{
    return ds_read("/plan_advance/plan_advance", v, sizeof *v) == (int)sizeof *v ? 0 : -1;
}

// A decimal text (digits only) into 0..65535.
bool parse_u16_text(json_object *o, const char *key, bool *present, uint16_t *out)
{
    *present = false;
    json_object *v = nullptr;
    // A missing key counts as success and leaves *out alone, which lets the caller keep the value
    // it put there.
    if (!json_object_object_get_ex(o, key, &v))
        return true;
    *present = true;
    // A JSON number is refused like any other non-string; the value has to be text such as "10".
    const char *t = json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
    // At most five characters keeps n at 99999 or below, so the sum can't overflow. Leading zeros
    // count: "00012" gives 12, "000012" is refused.
    if (!t || !*t || strlen(t) > 5)
        return false;
    unsigned long n = 0;
    for (const char *p = t; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (unsigned long)(*p - '0');
    }
    // Five digits still reach past 16 bits: "65535" is accepted, "65536" is refused before the
    // cast could turn it into 0.
    if (n > 65535)
        return false;
    *out = (uint16_t)n;
    return true;
}

} // namespace

extern "C" void storage_models_register(void)
{
    models_register_module("harddisk_manage", &k_harddisk_manage);
    models_register_module("storage_capability", &k_storage_capability);
    models_register_module("plan_advance", &k_plan_advance);
    models_register_module("audio_config", &k_record_audio);
    models_register_module("playback", &k_playback);
    models_register_module("sd_available", &k_sd_available);
    // The loop variable is a reference, so &m points into the static array; with a copy, the
    // registered pointer would dangle after each round.
    for (const ds_module_desc &m : k_no_tables)
        models_register_module(m.name, &m);
}

extern "C" void storage_api_register_models(void) {}

// Accepts negative numbers as well: "-5" succeeds with -5, so the range check is the caller's.
// *out is written only on success.
extern "C" int stm_parse_disk_text(const char *t, int64_t *out)
{
    if (!t || !out)
        return -1;
    const char *p = t;
    if (*p == '+' || *p == '-')
        p++;
    // Refuses an empty text or a lone sign. Nine digits after the sign is the limit, so the value
    // stays within 999999999 either way.
    if (!*p || strlen(p) > 9)
        return -1;
    int64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
    }
    *out = t[0] == '-' ? -v : v;
    return 0;
}

// Appends one object per configured disk to the answer array, each wrapping its fields under a
// numbered name, as in {"hd_info_1": {...}}. After a failure the elements of earlier disks are
// still in the array.
extern "C" int hd_info_get(ds_request *, json_object *answer)
{
    if (!answer)
        return -1;
    for (int n = 1; n <= STM_DISK_COUNT; n++) {
        char path[257];
        // A disk whose configured path is missing or empty is left out of the list rather than
        // shown as offline.
        if (stm_disk_config_path(n, path, sizeof path) != 0 || !path[0])
            continue;
        json_object *info = disk_info(n);
        json_object *elem = jso_new_obj();
        char name[32];
        snprintf(name, sizeof name, "hd_info_%u", (unsigned)n);
        if (!info || !elem || jso_add_obj(elem, name, info) != 0 || jso_array_add(answer, elem) != 0) {
            if (info && !elem)
                json_object_put(info);
            return -1;
        }
    }
    return 0;
}

extern "C" int get_format_status_action(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return DS_ERR_UNSUPPORTED;
    int64_t n = 0;
    // The range is checked on the 64-bit value, before the casts to int below could cut a large
    // number down to a valid one.
    if (jso_obj_get_int(param, "disk_name", &n) != 0 || n < 1 || n > STM_DISK_COUNT)
        return DS_ERR_UNSUPPORTED;
    char path[257];
    stm_disk *d = stm_get_disk((int)n);
    // The same path test as in hd_info_get, so a disk not listed there has no format status
    // either.
    if (!d || stm_disk_config_path((int)n, path, sizeof path) != 0 || !path[0])
        return DS_ERR_UNSUPPORTED;
    if (d->status == STM_DISK_NORMAL) {
        jso_add_string(req->answer, "result", "success");
        jso_add_string(req->answer, "percent", "100");
    } else if (d->status == STM_DISK_FORMATTING) {
        jso_add_string(req->answer, "result", "waiting");
        jso_add_int(req->answer, "percent", d->format_progress);
    } else {
        jso_add_string(req->answer, "result", "failed");
        jso_add_string(req->answer, "percent", "0");
    }
    return 0;
}

// The parameter is the disk number itself as a JSON string, such as "1", not an object. Negative
// numbers parse and are refused here; whether the disk exists is for stm_format_disk to decide,
// and its refusal gives the same error code as a bad text.
extern "C" int format_hd_action(ds_request *, json_object *param)
{
    const char *t = param && json_object_is_type(param, json_type_string) ? json_object_get_string(param) : nullptr;
    int64_t n = 0;
    if (stm_parse_disk_text(t, &n) != 0 || n < 0 || n > UINT32_MAX)
        return DS_ERR_UNSUPPORTED;
    if (stm_format_disk((uint32_t)n) != 0)
        return DS_ERR_UNSUPPORTED;
    return 0;
}

// Console form of format_hd_action: it takes an object with disk_id, prints the usage on bad
// input, and returns the result of stm_format_disk unchanged.
extern "C" int hd_manage_format(json_object *param)
{
    int64_t n = 0;
    if (!param || !json_object_is_type(param, json_type_object) || jso_obj_get_int(param, "disk_id", &n) != 0 ||
        n < 0 || n > UINT32_MAX) {
        printf("%s\n", k_usage);
        return -1;
    }
    int r = stm_format_disk((uint32_t)n);
    printf("format disk %d: %s\n", (int)n, r == 0 ? "requested" : "refused");
    return r;
}

// The record time is a fixed "120". The other two values go out as decimal text, the form
// plan_advance_set accepts.
extern "C" int plan_advance_get(ds_request *, json_object *answer)
{
    PlanAdvance v{};
    if (!answer || plan_advance_read(&v) != 0)
        return -1;
    jso_add_string(answer, "record_time", "120");
    add_uint_text(answer, "pre_record", v.pre_record);
    add_uint_text(answer, "delay_record", v.delay_record);
    return 0;
}

// Reads the stored pair, replaces what the request names and writes the whole struct back. All
// checks come before the write, so a refused request changes nothing.
extern "C" int plan_advance_set(ds_request *, int, const char *, json_object *value, int)
{
    PlanAdvance v{};
    if (!value || !json_object_is_type(value, json_type_object) || plan_advance_read(&v) != 0)
        return DS_ERR_UNSUPPORTED;
    bool has_pre = false, has_delay = false;
    // Starting from the stored values makes each key optional: with 10 and 30 stored,
    // {"delay_record": "60"} writes 10 and 60.
    uint16_t pre = v.pre_record, delay = v.delay_record;
    if (!parse_u16_text(value, "pre_record", &has_pre, &pre) ||
        !parse_u16_text(value, "delay_record", &has_delay, &delay))
        return DS_ERR_UNSUPPORTED;
    // The limits are 5 to 30 for pre_record and 0 to 600 for delay_record. They apply to the
    // merged pair, so a value kept from the store is checked as well.
    if (pre < 5 || pre > 30 || delay > 600)
        return DS_ERR_UNSUPPORTED;
    v.pre_record = pre;
    v.delay_record = delay;
    // Zero means failure here, the reverse of the calls that return 0 on success.
    if (!ds_advanced_write("/plan_advance/plan_advance", &v, sizeof v, DS_FLAG_NOTIFY | DS_FLAG_SAVE))
        return DS_ERR_UNSUPPORTED;
    return 0;
}

extern "C" int stm_event_type_of_mask(uint64_t mask)
{
    // Priority of type t at index t - 2, for types 2 to 20; a larger number wins. Types 17 and 18
    // stand highest with 51.
    static const int prio[19] = {2, 3, 20, 20, 10, 30, 10, 10, 50, 5, 5, 30, 30, 21, 22, 51, 51, 0, 40};
    // Starting below 0 lets type 19, whose priority is 0, win when it is the only one set.
    int best = -1, best_prio = -1;
    for (int t = 2; t <= 20; t++) {
        if (!(mask >> t & 1))
            continue;
        // The strict comparison gives a tie to the lower type: with bits 4 and 5 set, both of
        // priority 20, the result is 4. With bits 2 and 6 set, 10 beats 2 and the result is 6.
        if (prio[t - 2] > best_prio) {
            best_prio = prio[t - 2];
            best = t;
        }
    }
    // Bits outside 2 to 20 are not looked at, so a mask holding only those gives 2, just like an
    // empty one.
    return best < 0 ? 2 : best;
}

// A registration that fails doesn't stop the ones after it, and the caller gets no result; the
// warnings and the printed line are the only sign.
extern "C" void storage_api_start(void)
{
    // Every hook and action here needs admin or root rights.
    if (ds_register_get_json_ex("harddisk_manage", "hd_info", nullptr, hd_info_get, DS_ALLOW_DEFAULT) != 0)
        STM_WARN("[STM]register hd_info failed.");
    if (ds_register_action_ex("harddisk_manage", "get_format_status", get_format_status_action, DS_ALLOW_DEFAULT) != 0)
        STM_WARN("[STM]register get_format_status failed.");
    if (ds_register_action_ex("harddisk_manage", "format_hd", format_hd_action, DS_ALLOW_DEFAULT) != 0)
        STM_WARN("[STM]register format_hd failed.");
    ds_register_get_json_ex("plan_advance", "plan_advance", "plan_advance", plan_advance_get, DS_ALLOW_DEFAULT);
    ds_register_set_json_ex("plan_advance", "plan_advance", "plan_advance", plan_advance_set, DS_ALLOW_DEFAULT);
    if (msg_attach_handler(MSG_DMS_CMD, hd_manage_cmd) != 0)
        printf("hd_manage dms cmd handle attached failed.\n");
}

// Handlers are removed by the same names and function pointers storage_api_start gave, so a change
// of handler there has to be repeated here.
extern "C" void storage_api_stop(void)
{
    msg_detach_handler(MSG_DMS_CMD, hd_manage_cmd);
    ds_unregister_action("harddisk_manage", "get_format_status", get_format_status_action);
    ds_unregister_action("harddisk_manage", "format_hd", format_hd_action);
}
