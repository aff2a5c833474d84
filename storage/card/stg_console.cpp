// The "storage_v2" console (see stg_console.h).
#include "storage/card/stg_console.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/card/stg_diskmgr.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stg_mod.h"
#include "storage/card/stm_records.h"

namespace {

// Turns text commands for the card store into calls on the disk manager, the in-memory index and
// the search, and prints the outcome to stdout. A message enters at StgConsole_Handle, which holds
// a disk reference while dms_cmd_msg_parse looks the command up in k_object. The handlers named in
// k_cmds pick their fields out of the JSON object, and StgConsole_Dbg splits further by module
// into mem_cmd, disk_cmd and search_cmd. Most numeric parameters arrive as one dash-separated text
// that stg_parse_dash_ints takes apart.
const char *const k_stars = " *******************************************";

// A missing param, or one that is not an object, gives null, so handlers need one null test and
// the key lookup never sees a string or an array.
const char *str(json_object *p, const char *key)
{
    return p && json_object_is_type(p, json_type_object) ? jso_obj_get_string_origin(p, key) : nullptr;
}

void show_disk()
{
    StgDisk_ShowManager();
    StgDisk_ShowDisk();
}

void print_file(int id)
{
    IndxMem *m = IndxMem_Get();
    // files[] may be indexed only after this test: the index must be built and the id below
    // file_nums.
    if (!m->built || id < 0 || (uint32_t)id >= m->file_nums)
        return;
    const IndxMemFile &rec = m->files[id];
    printf("**** file_id(%d) event_nums(%d) time(%u-%u) *****\n", id, (int)rec.event_nums, rec.earliest, rec.latest);
    printf("(seq, entry_id, entry_pos) event(start, end, duration) pic(fid, extsize, offset, datasize)\n");
    // Clamped to the slots of one file, or the read would run on into the next file's entries.
    // With 100 entries per file, file 2 owns entries 200 to 299, and a count of 120 is cut to 100.
    uint32_t n = rec.event_nums < m->entries_per_file ? rec.event_nums : m->entries_per_file;
    // The backup index is read only when the main one is not open. With neither open, the output
    // ends after the two header lines.
    int fd = m->fd_main >= 0 ? m->fd_main : m->fd_backup;
    if (fd < 0 || n == 0)
        return;
    std::vector<event_entry> buf(n);
    if (Sys01Index_Read(fd, (uint32_t)id * m->entries_per_file, n, buf.data()) != 0)
        return;
    char line[256];
    for (const event_entry &e : buf) {
        stm_event_entry_format(&e, line, sizeof line);
        printf("%s\n", line);
    }
}

// Returns -1 so that a caller can report and fail in one return statement.
int params_wrong(const char *p)
{
    printf("params(%s) wrong!\n", p);
    return -1;
}

int search_cmd(const char *method, const char *params)
{
    if (!method) {
        printf("method is null\n");
        return -1;
    }
    if (!params) {
        printf("params is null!\n");
        return -1;
    }
    int64_t v[6];
    if (strcmp(method, "calendar") == 0) {
        // The parse comes first in the chain: when it fails, v is unset and the range tests must
        // not read it. "2024-5" asks for May 2024.
        if (stg_parse_dash_ints(params, 2, v) != 0 || v[0] < 2000 || v[0] > 2037 || v[1] < 1 || v[1] > 12)
            return params_wrong(params);
        uint32_t mask = IndxMem_GetCalendar((int)v[0], (int)v[1]);
        printf("\n*****************************\n");
        printf("* calendar: %4d - %02d\n", (int)v[0], (int)v[1]);
        // Bit 0 of the mask stands for day 1, so a mask of 0x5 prints days 01 and 03.
        for (int d = 1; d <= 31; d++)
            if (mask >> (d - 1) & 1)
                printf(" (%02d)\n", d);
        printf("\n");
        return 0;
    }
    if (strcmp(method, "date_tim_list") == 0) {
        // The six numbers are year, month, day, first index, last index and order:
        // "2024-5-1-0-9-1" asks for entries 0 to 9 of 1 May 2024, descending. First and last may
        // be equal.
        if (stg_parse_dash_ints(params, 6, v) != 0 || v[4] < v[3] || v[3] < 0)
            return params_wrong(params);
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, so 2024-5-1 is stored as 124, 4, 1.
        tm.tm_year = (int)v[0] - 1900;
        tm.tm_mon = (int)v[1] - 1;
        tm.tm_mday = (int)v[2];
        // By the mktime convention a negative value leaves open whether daylight saving applies on
        // that day.
        tm.tm_isdst = -1;
        time_t day = orva_mktime_local(&tm);
        // The end lies 86399 seconds after the start, one short of 24 hours, which keeps the
        // following midnight out of the request. Any non-zero sixth number becomes 1 for
        // descending order.
        StgSearchReq req = {STM_SEARCH_TIMED, 0, (uint32_t)day, (uint32_t)day + 86399, (uint32_t)v[5] ? 1u : 0u,
                            (uint32_t)v[3], (uint32_t)v[4]};
        StgSearchResult res = {};
        if (StgMod_Search(&req, &res) != 0) {
            printf("search fail!\n");
            return -1;
        }
        printf("\n****************************\n");
        printf(" type(%d) time_range(%d-%d) index(%d-%d) order(%d) result_nums(%d) total(%d) re(%d) tim(%d) det(%d)\n",
               (int)req.type, (int)req.start, (int)req.end, (int)req.first, (int)req.last, (int)req.descending,
               (int)res.count, (int)res.cached, (int)res.count, (int)res.timed, (int)res.detection);
        for (uint32_t i = 0; i < res.count; i++) {
            const event_entry &e = res.events[i];
            printf("%3d (%d-%d)-%d type(%d)\n", (int)i, (int)e.start_time, (int)e.end_time,
                   (int)(e.end_time - e.start_time), (int)e.kind);
        }
        printf("%s\n", k_stars);
        // After a successful search the event array belongs to this function, so it is freed once
        // printed.
        free(res.events);
        return 0;
    }
    int count = 0;
    if (!strcmp(method, "det_list") || !strcmp(method, "tim_list") || !strcmp(method, "play_list"))
        count = 5;
    else if (!strcmp(method, "date_det_list") || !strcmp(method, "date_play_list"))
        count = 6;
    if (!count) {
        printf("method(%s) not support\n", method);
        return -1;
    }
    if (stg_parse_dash_ints(params, count, v) != 0)
        return params_wrong(params);
    if (count == 5 && (v[3] < v[2] || v[1] <= v[0]))
        return params_wrong(params);
    if (count == 6 && v[4] < v[3])
        return params_wrong(params);
    return 0;
}

// Methods that need no params are tried first, so the null test further down concerns the rest. An
// unknown method sent without params is therefore reported as null params, not as unsupported.
int mem_cmd(const char *method, const char *params)
{
    int64_t v[4];
    IndxMem *m = IndxMem_Get();
    if (!strcmp(method, "init"))
        return StgMod_InitMemIdx();
    if (!strcmp(method, "deinit")) {
        IndxMem_Deinit();
        return 0;
    }
    if (!strcmp(method, "build"))
        return StgMod_BuildMemIdx();
    if (!strcmp(method, "show")) {
        IndxMem_ShowInitInfo();
        IndxMem_ShowMemFiles();
        return 0;
    }
    if (!strcmp(method, "show_meminfo")) {
        IndxMem_ShowInitInfo();
        return 0;
    }
    if (!strcmp(method, "show_memfiles")) {
        IndxMem_ShowMemFiles();
        return 0;
    }
    if (!strcmp(method, "show_all_file") || !strcmp(method, "del_all_file")) {
        // With no built index the loop makes no round and the command still returns 0.
        for (uint32_t f = 0; m->built && f < m->file_nums; f++) {
            // Only two names reach this loop, so the first letter is enough to tell showing from
            // deleting.
            if (method[0] == 's')
                print_file((int)f);
            else
                IndxMem_DeleteFile((int)f);
        }
        return 0;
    }
    if (!params) {
        printf("params is null!\n");
        return -1;
    }
    if (!strcmp(method, "show_file") || !strcmp(method, "del_file") || !strcmp(method, "read_pic") ||
        !strcmp(method, "set_overlap")) {
        if (stg_parse_dash_ints(params, 1, v) != 0)
            return params_wrong(params);
        if (method[0] == 's' && method[4] == 'f') {
            print_file((int)v[0]);
            return 0;
        }
        if (method[0] == 'd')
            return IndxMem_DeleteFile((int)v[0]);
        if (method[0] == 's')
            return StgMod_UpdateOverlapStatus((int)v[0]);
        // Zeroed so that the free below gets a null pointer, which it ignores, if the read fails
        // without setting buf.
        StgPicResult pic = {};
        int r = StgMod_ReadPic((uint32_t)v[0], &pic);
        printf("pic_id(%d) ret(%d) pic_len(%d)\n", (int)v[0], r, (int)pic.len);
        free(pic.buf);
        return r;
    }
    if (!strcmp(method, "add_event")) {
        if (stg_parse_dash_ints(params, 3, v) != 0)
            return params_wrong(params);
        // StgConsole_AddEvents returns an end time on success, which is reduced here to the 0 or
        // -1 of a command result.
        return StgConsole_AddEvents((int)v[0], (int)v[1], (uint32_t)v[2]) < 0 ? -1 : 0;
    }
    if (!strcmp(method, "add_events")) {
        // The numbers are first file, number of files, events per file and start time. file_nums
        // must not be zero because it is the divisor in the loop.
        if (stg_parse_dash_ints(params, 4, v) != 0 || v[1] < 1 || !m->built || m->file_nums == 0)
            return params_wrong(params);
        int64_t t = v[3];
        for (int64_t i = 0; i < v[1]; i++) {
            // File numbers wrap past the last one: with 10 files, "8-3-5-1000" fills files 8, 9
            // and 0 with five events each. The returned end time feeds the next round, so the
            // files follow each other in time.
            t = StgConsole_AddEvents((int)((v[0] + i) % m->file_nums), (int)v[2], (uint32_t)t);
            if (t < 0)
                return -1;
        }
        return 0;
    }
    if (!strcmp(method, "modify_event")) {
        if (stg_parse_dash_ints(params, 2, v) != 0)
            return params_wrong(params);
        return StgMod_ModifyEvent((uint32_t)v[0], (uint64_t)v[1]);
    }
    if (!strcmp(method, "set_pic_file")) {
        // The parser accepts a minus on the first number, so the sign is tested before the values
        // go into unsigned fields.
        if (stg_parse_dash_ints(params, 2, v) != 0 || v[0] < 0 || v[1] < 0)
            return params_wrong(params);
        m->pic_file = (uint32_t)v[0];
        m->pic_offset = (uint64_t)v[1];
        return 0;
    }
    printf("method(%s) not support\n", method);
    return -1;
}

// For format, add and del the result says only whether the message was posted; the work itself is
// done by the disk manager's thread.
int disk_cmd(const char *method)
{
    if (!strcmp(method, "init"))
        return StgDisk_Init();
    if (!strcmp(method, "exit")) {
        StgDisk_Exit();
        return 0;
    }
    if (!strcmp(method, "show")) {
        show_disk();
        return 0;
    }
    if (!strcmp(method, "format"))
        return StgDisk_PostFormatMsg();
    if (!strcmp(method, "add"))
        return StgDisk_PostMsg(STGDISK_MSG_ONLINE, 1);
    if (!strcmp(method, "del"))
        return StgDisk_PostMsg(STGDISK_MSG_OFFLINE, 1);
    printf("method(%s) not support\n", method);
    return -1;
}

// The parameter is unused but needed to match the handler type in k_cmds.
int format_cmd(json_object *) { return StgDisk_PostFormatMsg(); }
int show_info_cmd(json_object *)
{
    show_disk();
    IndxMem_ShowInitInfo();
    return 0;
}

const dms_cmd_entry k_cmds[] = {
    {"dbg", StgConsole_Dbg},       {"show", StgConsole_Show},   {"show_file", StgConsole_ShowFile},
    {"search", StgConsole_Search}, {"format", format_cmd},      {"show_info", show_info_cmd},
};
// The 6 is the length of k_cmds, written by hand; it must change together with the entries there,
// as must the 1 in k_object with the tables here.
const dms_cmd_table k_tables[] = {{"storage_v2", k_cmds, 6}};
const dms_cmd_object k_object = {"storage_v2", k_tables, 1};

} // namespace

// The dash is both separator and sign, so only the first number can be negative: "-5-10" with n =
// 2 gives -5 and 10, while "5--10" is refused. On failure out may already hold the leading
// numbers, so callers must not use it.
extern "C" int stg_parse_dash_ints(const char *t, int n, int64_t *out)
{
    if (!t || !out || n < 1)
        return -1;
    const char *p = t;
    for (int i = 0; i < n; i++) {
        bool neg = false;
        if (i == 0 && *p == '-') {
            neg = true;
            p++;
        }
        if (*p < '0' || *p > '9')
            return -1;
        int64_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // Twelve digits give at most 999999999999, so the multiplication below cannot overflow
            // int64_t. Leading zeros count as digits too.
            if (++digits > 12)
                return -1;
            v = v * 10 + (*p++ - '0');
        }
        out[i] = neg ? -v : v;
        // A dash must follow each number but the last.
        if (i + 1 < n) {
            if (*p != '-')
                return -1;
            p++;
        }
    }
    // Text left over after the last number is an error: "1-2-3" with n = 2 stops at the second
    // dash.
    return *p == '\0' ? 0 : -1;
}

// Events are laid end to end, each starting where the one before it ended. The result is 64 bits
// wide so that every uint32_t end time stays distinct from -1. When a write fails midway, the
// events already written remain.
extern "C" int64_t StgConsole_AddEvents(int file_id, int count, uint32_t t)
{
    IndxMem *m = IndxMem_Get();
    if (!m->built || file_id < 0 || (uint32_t)file_id >= m->file_nums || count < 1)
        return -1;
    uint32_t start = t;
    for (int i = 0; i < count; i++) {
        event_entry e;
        stm_event_entry_blank(&e);
        e.file_id = (uint32_t)file_id;
        e.event_mask = 6;
        e.start_time = start;
        // The remainder is 0 to 179, so an event lasts 14 to 193 seconds: from 1000 the first ends
        // between 1014 and 1193.
        e.end_time = start + 14 + (uint32_t)(rand() % 180);
        // Called with the entry before it is written to the index, so what it changes in the entry
        // is stored with the event. Its result is not checked: the event is written in either
        // case.
        StgMod_WritePic(&e);
        if (IndxMem_WriteEvent(&e) != 0)
            return -1;
        start = e.end_time;
    }
    return start;
}

extern "C" void IndxMem_ShowInitInfo(void)
{
    IndxMem *m = IndxMem_Get();
    if (!m->created || !m->built)
        return;
    printf(" --------  init info  --------\n");
    printf(" mp4_nums:   \t %d\n", (int)m->file_nums);
    printf(" pic_nums:   \t %d\n", (int)m->pic_file_nums);
    printf(" file_size:  \t %d\n", (int)m->file_size);
    printf(" file_entrys:\t %d\n", (int)m->entries_per_file);
    printf(" entry_offset:\t %d\n", (int)m->entry_offset);
    printf(" total_entrys:\t %d\n", (int)m->total_entries);
    // Shifting by 20 divides by 1048576 before the cast, so that large sizes fit an int:
    // 68719476736 becomes 65536.
    printf(" capacity:\t %d MB\n", (int)(m->capacity >> 20));
    printf(" total space:\t %d MB\n", (int)(m->total >> 20));
    printf(" avail space:\t %d MB\n", (int)(IndxMem_GetFreeSize() >> 20));
    printf(" --------  current info  --------\n");
    printf(" is_full:      \t %u\n", (unsigned)m->full);
    printf(" last_seq:     \t %u\n", m->last_seq);
    printf(" is_overlap:   \t %u\n", (unsigned)m->overlap_status);
    printf(" used_files:   \t %u\n", m->used_files);
    printf(" totoal_events:\t %u\n", m->total_events);
    printf(" mp4_fid:    \t %d\n", (int)m->cur_file);
    printf(" pic_fid:    \t %u\n", m->pic_file);
    printf(" pic_used:   \t %u\n", (unsigned)m->pic_offset);
    // A descriptor of -1 means not open, and its line is then left out.
    if (m->fd_main != -1)
        printf(" main fd:   \t %d\n", m->fd_main);
    if (m->fd_backup != -1)
        printf(" backup fd:   \t %d\n", m->fd_backup);
    printf(" --------  tmp info  --------\n");
    printf(" start_time: \t %u\n", m->earliest);
    printf(" end_time:   \t %u\n", m->latest);
    printf(" start_file: \t %d\n", (int)m->oldest_file);
    printf(" end_file:   \t %d\n", (int)m->newest_file);
    printf("%s\n", k_stars);
}

extern "C" void IndxMem_ShowMemFiles(void)
{
    IndxMem *m = IndxMem_Get();
    if (!m->built)
        return;
    printf(" --------  memory files  --------\n");
    printf(" file_id, entry_nums, start_time, duration \n");
    for (uint32_t f = 0; f < m->file_nums; f++) {
        const IndxMemFile &r = m->files[f];
        if (!r.used) {
            printf(" %4d, is unused\n", (int)f);
            continue;
        }
        time_t t = r.earliest;
        struct tm tm;
        // Starts empty so that a failed time conversion prints a blank field instead of unset
        // memory.
        char when[64] = "";
        if (orva_localtime_r(&t, &tm))
            snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
        printf(" %4d, %3d, %s, %d\n", (int)f, (int)r.event_nums, when, (int)(r.latest - r.earliest));
    }
    printf("%s\n", k_stars);
}

extern "C" int StgConsole_Dbg(json_object *p)
{
    // params may stay null here; mem_cmd and search_cmd test it where they need it, and disk_cmd
    // takes none.
    const char *module = str(p, "module"), *method = str(p, "method"), *params = str(p, "params");
    if (!method) {
        printf("method is null\n");
        return -1;
    }
    if (!module) {
        printf("module is null\n");
        return -1;
    }
    if (!strcmp(module, "bin")) {
        if (!strcmp(method, "show_sys00"))
            SysBin_Show();
        else if (!strcmp(method, "show_sys01"))
            Sys01Part_Show(0);
        else if (!strcmp(method, "show_sys01b"))
            Sys01Part_Show(1);
        return 0;
    }
    if (!strcmp(module, "mem"))
        return mem_cmd(method, params);
    if (!strcmp(module, "disk"))
        return disk_cmd(method);
    if (!strcmp(module, "search"))
        return search_cmd(method, params);
    printf("module(%s) not support\n", module);
    return -1;
}

extern "C" int StgConsole_Show(json_object *p)
{
    const char *param = str(p, "param");
    if (!param) {
        show_disk();
        IndxMem_ShowInitInfo();
    } else if (!strcmp(param, "sys00")) {
        SysBin_Show();
    } else if (!strcmp(param, "sys01")) {
        Sys01Part_Show(0);
    } else if (!strcmp(param, "sys01b")) {
        Sys01Part_Show(1);
    } else if (!strcmp(param, "memfiles")) {
        IndxMem_ShowMemFiles();
    }
    // A direct call does not pass through the flush in StgConsole_Handle, so the buffered text is
    // pushed out here.
    fflush(stdout);
    return 0;
}

extern "C" int StgConsole_ShowFile(json_object *p)
{
    json_object *v = nullptr;
    if (!p || !json_object_is_type(p, json_type_object) || !json_object_object_get_ex(p, "file_id", &v)) {
        printf("params is null!\n");
        return -1;
    }
    // json-c renders a value of another type as text as well, so the comparison with "all" needs
    // no type test. The text belongs to the JSON object and must not be freed here.
    const char *t = json_object_get_string(v);
    if (t && !strcmp(t, "all")) {
        IndxMem *m = IndxMem_Get();
        for (uint32_t f = 0; m->built && f < m->file_nums; f++)
            print_file((int)f);
        return 0;
    }
    int64_t id = 0;
    // A JSON null leaves t null, hence the empty text for the message.
    if (jso_get_int(v, &id) != 0)
        return params_wrong(t ? t : "");
    print_file((int)id);
    return 0;
}

extern "C" int StgConsole_Search(json_object *p)
{
    return search_cmd(str(p, "method"), str(p, "params"));
}

extern "C" int StgConsole_Handle(uint32_t id, const void *data, uint32_t len)
{
    // The dumps read the in-memory index: under the disk reference, which a
    // removal waits for before it frees the index.
    // The disk object itself, so "disk exit" in between leaves no reference.
    stm_disk *d = stm_get_disk(1);
    if (d)
        stm_disk_ref_take(d);
    int r = dms_cmd_msg_parse(id, data, len, &k_object);
    // Tests the same local pointer as the take, so the count balances whatever the command
    // returned.
    if (d)
        stm_disk_ref_release(d);
    fflush(stdout);
    return r;
}

// StgConsole_Detach names the same message and handler, so the two calls must change together.
extern "C" int StgConsole_Attach(void)
{
    return msg_attach_handler(MSG_DMS_CMD, StgConsole_Handle);
}

extern "C" void StgConsole_Detach(void)
{
    msg_detach_handler(MSG_DMS_CMD, StgConsole_Handle);
}
