/*
 * Takes one G.711 upload at a time into a shared temporary file and turns it into a numbered file
 * with an entry in its folder's JSON list. Open picks the file number, creates the temporary file
 * and records the choice in g_ua; writes go through the returned descriptor; finish copies the
 * data into place and updates the list, while remove throws it away. A nonzero g_ua.file_id marks
 * an upload as open, so a successful open must be ended before another is accepted. Nothing here
 * locks g_ua, so the calls must come from one thread.
 */
#include "streaming/http/http_usr_audio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <string>

#include "core/datastore/ds.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"
#include "streaming/http/http_log.h"
#include "streaming/http/http_session.h"

namespace {

// The upload in progress (one for the process).
struct UploadState {
    int32_t type = -1;
    int32_t file_id = 0;       // file number; 0 none
    uint32_t index = 0;
    uint32_t overwrite = 0;
    char name[128] = {0};
    // Left alone by clear_state, so the id can still be read after finish, whereas index is back
    // at 0 by then.
    int32_t reported = 0;
};
UploadState g_ua;

// The ids first to highest, both included, map to file numbers 1 to highest - first + 1. With
// first 13000 and highest 13055 the numbers run from 1 to 56.
struct TypeInfo {
    const char *dir;
    int32_t first;       // F
    int32_t highest;     // H
    int32_t limit;       // list limit, -1 none
};

TypeInfo type_info(int32_t type)
{
    if (type == USR_AUDIO_QUICK)
        return TypeInfo{USR_AUDIO_QUICK_DIR, -1, USR_AUDIO_QUICK_HIGHEST, -1};
    // These defaults stand unless the capability record is read at its full size; a missing or
    // short record keeps first at -1 and the limit at 0.
    TypeInfo t{USR_AUDIO_DIR, -1, USR_AUDIO_ALARM_HIGHEST, 0};
    uint8_t cap[USR_AUDIO_CAPABILITY_SIZE];
    if (ds_read(USR_AUDIO_CAPABILITY_PATH, cap, sizeof cap) == (int)sizeof cap) {
        // Low byte first, then taken as signed 16 bits: bytes 2C 01 give 300, FF FF give -1.
        t.first = (int16_t)(uint16_t)(cap[USR_AUDIO_CAP_FIRST_ID_OFFSET] | cap[USR_AUDIO_CAP_FIRST_ID_OFFSET + 1] << 8);
        // The stored limit is three characters without a terminator, so the zeroed fourth byte
        // ends it for atoi: "050" becomes 50, and text that is no number becomes 0.
        char text[USR_AUDIO_CAP_LIMIT_LEN + 1] = {0};
        memcpy(text, cap + USR_AUDIO_CAP_LIMIT_OFFSET, USR_AUDIO_CAP_LIMIT_LEN);
        int v = atoi(text);
        t.limit = v < 0 ? 0 : v;
    }
    return t;
}

// Inverse of file_number. Quick number 5 is reported as 3; with first 100, alarm number 3 is
// reported as 102.
int32_t reported_id(int32_t type, int32_t n, int32_t first)
{
    return type == USR_AUDIO_QUICK ? n - 2 : first + n - 1;
}

// Does no range check: an id below first gives 0 or less, which the caller must reject before it
// builds a path.
int32_t file_number(int32_t type, int32_t id, int32_t first)
{
    return type == USR_AUDIO_QUICK ? id + 2 : id - first + 1;
}

std::string mapped(const char *abs) { return orva_path(std::string_view(abs)); }

std::string file_path(const char *dir, int32_t n) { return mapped(dir) + "/" + std::to_string(n) + ".g711"; }

std::string list_path(const char *dir) { return mapped(dir) + "/" USR_AUDIO_LIST_NAME; }

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool ensure_dir(const char *dir)
{
    std::string p = mapped(dir);
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Open dir %s failed: %s", dir, strerror(errno));
    // The quick-response folder lives inside the alarm folder.
    if (strcmp(dir, USR_AUDIO_QUICK_DIR) == 0)
        mkdir(mapped(USR_AUDIO_DIR).c_str(), 0777);
    // The parent's mkdir result is ignored because this call fails as well when the parent is
    // really missing. EEXIST covers a folder that appeared after the stat.
    if (mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]mkdir failed\n");
        return false;
    }
    return true;
}

// Returns 0 for a missing, empty or non-numeric file, which the caller takes as "start from 1".
int32_t read_assigned(const char *dir)
{
    std::string p = mapped(dir) + "/" USR_AUDIO_ASSIGNED_NAME;
    FILE *f = fopen(p.c_str(), "r");
    if (!f)
        return 0;
    char buf[32] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    return atoi(buf);
}

// Replaces a file's content whole (through a temporary file and rename).
bool write_whole(const std::string &path, const std::string &text)
{
    // The temporary file sits beside the target so that rename stays within one filesystem and
    // swaps the content in one step.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the expression so that it runs even after a short write. Its result
    // counts because buffered data may fail to reach the file only here.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void clear_state()
{
    g_ua.file_id = 0;
    g_ua.index = 0;
    g_ua.overwrite = 0;
}

} // namespace

extern "C" {

int look_up_min_available_file_id(const char *dir, int start, int highest)
{
    std::string d = mapped(dir);
    struct stat st;
    // Without a folder no number can be taken, so the answer is 1.
    if (stat(d.c_str(), &st) != 0) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]dir %s not exist", dir);
        return 1;
    }
    // With start 5 and highest 6 the numbers are tried in the order 5, 6, 1, 2, 3, 4.
    if (start < 1 || start > highest)
        start = 1;
    for (int n = start; n <= highest; n++)
        if (!exists(file_path(dir, n)))
            return n;
    for (int n = 1; n < start; n++)
        if (!exists(file_path(dir, n)))
            return n;
    return -1;
}

int http_open_remote_audio(const UsrAudioRequest *req)
{
    if (!req)
        return USR_AUDIO_EC_FILE;
    // The temporary file is shared: a second upload, new or replacing,
    // would write into the first one's data.
    if (g_ua.file_id != 0) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]There is already a upload request being habdled.");
        return USR_AUDIO_EC_BUSY;
    }
    // A value other than USR_AUDIO_QUICK is handled as an alarm.
    int32_t type = req->type == USR_AUDIO_QUICK ? USR_AUDIO_QUICK : USR_AUDIO_ALARM;
    g_ua.type = type;
    TypeInfo t = type_info(type);
    int32_t count_n = t.highest - t.first + 1;   // N
    int32_t n;
    uint32_t index = 0;
    uint32_t overwrite = 0;
    if (!req->has_file_id) {
        if (!req->name || !req->name[0])
            return USR_AUDIO_EC_FILE;
        if (!ensure_dir(t.dir))
            return USR_AUDIO_EC_FILE;
        json_object *list = jso_from_file(list_path(t.dir).c_str());
        if (list && json_object_is_type(list, json_type_object)) {
            // Counted now because the limit check and the index need it after the list is freed.
            int cnt = json_object_object_length(list);
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]json obj cnt is %d", cnt);
            bool conflict = false;
            json_object_object_foreach(list, key, val)
            {
                (void)key;
                const char *nm = jso_obj_get_string_origin(val, "name");
                if (nm && strcmp(nm, req->name) == 0)
                    conflict = true;
            }
            jso_free_obj(list);
            if (conflict) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]name conflict");
                return USR_AUDIO_EC_NAME;
            }
            // A negative limit switches the check off. With limit 50, a list of 50 entries refuses
            // the next file.
            if (t.limit >= 0 && cnt >= t.limit)
                return USR_AUDIO_EC_FILE;
            index = (uint32_t)cnt + 1;
        } else {
            jso_free_obj(list);
            index = type == USR_AUDIO_ALARM ? 1 : 0;
        }
        int32_t a = read_assigned(t.dir);
        // The search continues after the last assigned number, so a freed number is not handed out
        // again until the search wraps. A recorded 0 or count_n restarts at 1.
        int start = a >= 1 && a < count_n ? a + 1 : 1;
        n = look_up_min_available_file_id(t.dir, start, count_n);
        if (n < 0)
            return USR_AUDIO_EC_FILE;
    } else {
        n = file_number(type, req->file_id, t.first);
        // A replacement needs a number in range and its file on disk; the list is not consulted.
        if (n < 1 || n > count_n || !exists(file_path(t.dir, n)))
            return USR_AUDIO_EC_FILE;
        overwrite = 1;
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]usr_def_audio overwrite: %d\n", n);
    }
    // O_TRUNC discards leftovers of an earlier upload. file_id is set only after this succeeds, so
    // a refused open does not leave the module busy.
    int fd = open(mapped(USR_AUDIO_TMP_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return USR_AUDIO_EC_FILE;
    g_ua.overwrite = overwrite;
    g_ua.index = index;
    g_ua.name[0] = '\0';
    if (req->name)
        snprintf(g_ua.name, sizeof g_ua.name, "%s", req->name);
    g_ua.file_id = n;
    g_ua.reported = reported_id(type, n, t.first);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]usr_def_audio %s, fd: %d\n", overwrite ? "overwrite" : "new", fd);
    return fd;
}

int http_write_remote_audio(int fd, const uint8_t *data, uint32_t len)
{
    if (fd < 0 || !data)
        return -1;
    uint32_t done = 0;
    while (done < len) {
        // write may take fewer bytes than asked, so the loop goes on from done until everything is
        // written.
        ssize_t w = write(fd, data + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += (uint32_t)w;
    }
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]write datasize:%u\n", len);
    return (int)done;
}

int http_finish_remote_audio(int fd)
{
    // Closed on every path, so the caller must not use the descriptor again or pass it to
    // http_remove_remote_audio.
    if (fd >= 0)
        close(fd);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]usr_def_audio finish");
    std::string tmp = mapped(USR_AUDIO_TMP_FILE);
    if (g_ua.file_id == 0) {
        unlink(tmp.c_str());
        return -1;
    }
    TypeInfo t = type_info(g_ua.type);
    int in = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]save usr_def_audio: error reading file %s: %s\n", USR_AUDIO_TMP_FILE,
                 strerror(errno));
        unlink(tmp.c_str());
        clear_state();
        return -1;
    }
    std::string target = file_path(t.dir, g_ua.file_id);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]save usr_def_audio: error opening file %s: %s\n", target.c_str(),
                 strerror(errno));
        close(in);
        unlink(tmp.c_str());
        clear_state();
        return -1;
    }
    struct stat st;
    off_t total = fstat(in, &st) == 0 ? st.st_size : 0;
    off_t copied = 0;
    bool ok = true;
    while (copied < total) {
        // With a null offset sendfile advances the position of in itself, so after a partial copy
        // the next round continues where the last one stopped.
        ssize_t n = sendfile(out, in, nullptr, (size_t)(total - copied));
        if (n <= 0) {
            // Only an interrupted call is retried. A result of 0 means the source ended before
            // total bytes and counts as failure.
            ok = n < 0 && errno == EINTR;
            if (!ok)
                break;
            continue;
        }
        copied += n;
    }
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]copied/total is %d/%d\n", (int)copied, (int)total);
    drop_file_cache(out, 1);
    close(out);
    close(in);
    if (unlink(tmp.c_str()) != 0)
        perror("remove " USR_AUDIO_TMP_FILE);
    // A partial target left behind would make exists() report its number as taken.
    if (!ok) {
        unlink(target.c_str());
        clear_state();
        return -1;
    }

    std::string lp = list_path(t.dir);
    json_object *list = jso_from_file(lp.c_str());
    if (!list || !json_object_is_type(list, json_type_object)) {
        jso_free_obj(list);
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]id file not exist, create %s\n", USR_AUDIO_LIST_NAME);
        list = jso_new_obj();
    }
    int rc = 0;
    std::string key = std::to_string(g_ua.file_id);
    if (list && !g_ua.overwrite) {
        json_object *entry = jso_new_obj();
        jso_add_string(entry, "name", g_ua.name);
        jso_add_string(entry, "index", std::to_string(g_ua.index).c_str());
        // json-c takes ownership of entry here, so it is released together with list.
        json_object_object_add(list, key.c_str(), entry);
        // A failure here is reported through rc, but the list below is still written.
        if (!write_whole(mapped(t.dir) + "/" USR_AUDIO_ASSIGNED_NAME, key))
            rc = -1;
    } else if (list && g_ua.name[0]) {
        // A replacement changes only the name, so the entry keeps its index.
        json_object *entry = jso_get(list, key.c_str());
        if (entry && json_object_is_type(entry, json_type_object))
            json_object_object_add(entry, "name", json_object_new_string(g_ua.name));
    }
    if (list) {
        // The text belongs to list, so it must be written out before list is freed.
        const char *text = json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN);
        if (!text || !write_whole(lp, text))
            rc = -1;
        jso_free_obj(list);
    } else {
        rc = -1;
    }
    // Sent even when rc is -1, because the audio file itself is already in place.
    msg_send(MSG_USR_AUDIO_CHANGED, nullptr, 0);
    clear_state();
    return rc;
}

int http_remove_remote_audio(int fd)
{
    if (fd >= 0)
        close(fd);
    unlink(mapped(USR_AUDIO_TMP_FILE).c_str());
    clear_state();
    return 0;
}

int32_t http_usr_audio_reported_id(void) { return g_ua.reported; }
uint32_t http_usr_audio_index(void) { return g_ua.index; }
int http_usr_audio_busy(void) { return g_ua.file_id != 0; }

// Clears memory only; an open descriptor and the temporary file stay as they are.
void http_usr_audio_reset(void)
{
    g_ua = UploadState{};
}

} // extern "C"
