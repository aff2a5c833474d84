// The user's own alarm sounds: G.711 files "/tmp/usr_def_audio/N.g711"
// (8000 bytes a second) that the streaming server's upload leaves, with the
// index file "id_audio_name" {"N": {"name": ..., "index": "P"}} naming each
// and giving its list position. The phone application sees each file as the
// id N + usr_def_start_file_id - 1; here it lists, test-plays, renames,
// reorders and deletes them through hooks and actions of msg_alarm.
//
// Threads: event loop only.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/alarm/msg_alarm.h"
#include "analytics/alarm/msg_alarm_models.h"
#include "analytics/alarm/usr_def_audio.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "media/speaker/speaker.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

#define UA_LOG(level, ...) msg_debug(18, 72, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Both path helpers go through orva_path, so file access in this module must use them and not the
// bare macros.
std::string index_file() { return orva_path(USR_DEF_AUDIO_INDEX); }
std::string audio_file(uint32_t number)
{
    return orva_path(std::string(USR_DEF_AUDIO_DIR "/") + std::to_string(number) + ".g711");
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns null for a missing, empty, oversized or malformed index alike; callers treat all of
// these as "no index".
JsoPtr read_index()
{
    std::ifstream in(index_file(), std::ios::binary);
    if (!in)
        return nullptr;
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    return JsoPtr(usr_def_audio_index_parse(text.data(), text.size()));
}

// Writes the text to a temporary file beside the index and renames it over the old one. The rename
// replaces the file in one step, so a reader sees either the old or the new index, and after a
// failure the old one is still there.
int write_index(json_object *index)
{
    const std::string path = index_file(), tmp = path + ".tmp";
    const char *text = jso_to_string_origin(index);
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    const size_t n = std::strlen(text);
    const bool ok = std::fwrite(text, 1, n, f) == n;
    // fclose stands first so that the stream is closed even after a short write. Its result counts
    // because buffered data may only reach the file, and fail, at that point.
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

void send_changed() { msg_send(MSG_USR_AUDIO_CHANGED, nullptr, 0); }

// The id of the request as a file number; 0 when it is not one of the
// user's sounds.
uint32_t file_number(int64_t id, uint16_t first)
{
    // User ids begin at first and file numbers at 1, which leaves 0 free to mean "none". If first
    // were 100, id 100 would be file 1 and id 102 file 3, while 99 would give 0.
    if (id < first || id >= MSG_ALARM_USER_TYPE_END)
        return 0;
    return static_cast<uint32_t>(id - first + 1);
}

// An entry without a readable position counts as position 0, which the module treats as "no
// position".
int64_t entry_index(json_object *entry)
{
    int64_t v = 0;
    return jso_obj_get_int(entry, "index", &v) == 0 ? v : 0;
}

// Applies one {"id", "name", "index"} object to the index.
void modify_one(json_object *index, json_object *item, uint16_t first)
{
    int64_t id = 0;
    // The callers pass on whatever value the request holds, so the type is checked here; an item
    // without an integer id is skipped without failing the request.
    if (!item || !json_object_is_type(item, json_type_object) || jso_obj_get_int(item, "id", &id) != 0)
        return;
    const uint32_t number = file_number(id, first);
    // Only entries already in the index are changed. An unknown id never creates one, so the index
    // gains no names for files that were not uploaded.
    json_object *entry = number ? jso_get(index, std::to_string(number).c_str()) : nullptr;
    if (!entry || !json_object_is_type(entry, json_type_object))
        return;
    // The name arrives URL-encoded and is stored decoded. A failed decode or an empty result keeps
    // the old name, and the position below is still applied.
    if (const char *enc = jso_obj_get_string_origin(item, "name")) {
        char name[1024];
        if (urldecode(enc, name, sizeof name) >= 0 && name[0])
            jso_add_string(entry, "name", name);
    }
    int64_t pos = 0;
    // A position of 0 is ignored like a missing one. Only this entry moves: to swap two sounds the
    // request must name both.
    if (jso_obj_get_int(item, "index", &pos) == 0 && pos != 0)
        jso_add_string_from_int(entry, "index", pos);
}

} // namespace

extern "C" json_object *usr_def_audio_index_parse(const char *text, size_t len)
{
    // Refuses the text by size before parsing, which bounds the work and memory spent on an index
    // file.
    if (!text || len == 0 || len > USR_DEF_AUDIO_INDEX_MAX)
        return nullptr;
    json_object *o = jso_from_string_len(text, len);
    if (!o || !json_object_is_type(o, json_type_object)) {
        // Valid JSON of another type, such as an array, must be released here, since the caller
        // gets null and has nothing to free. json_object_put accepts a null pointer, so the failed
        // parse shares this branch.
        json_object_put(o);
        return nullptr;
    }
    return o;
}

extern "C" int usr_def_audio_list(UsrDefAudioEntry *out, int max)
{
    // Joins two sources: the directory says which files exist, the index gives their names and
    // positions. A sound is listed only when it is in both.
    if (!out || max <= 0)
        return 0;
    JsoPtr index = read_index();
    // A missing index does not return here; the loop below then skips every file and the result is
    // 0.
    if (!index)
        UA_LOG(2, "[MSG_ALARM]usr def audio index is null.\n");
    const std::string dir = orva_path(USR_DEF_AUDIO_DIR);
    DIR *d = opendir(dir.c_str());
    if (!d) {
        UA_LOG(3, "[MSG_ALARM]Open dir %s failed: %s", USR_DEF_AUDIO_DIR, std::strerror(errno));
        return 0;
    }
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (n >= max)
            break;
        if (!std::strstr(e->d_name, ".g711"))
            continue;
        const std::string full = dir + "/" + e->d_name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        char *end = nullptr;
        const unsigned long number = std::strtoul(e->d_name, &end, 10);
        // The number is read from the front of the name: "12.g711" gives 12, while "a.g711" has no
        // digits and is skipped. 0 is no file number, and values above 0xFFFF would not fit the
        // 16-bit field.
        if (end == e->d_name || number == 0 || number > 0xFFFF || !index)
            continue;
        json_object *entry = jso_get(index.get(), std::to_string(number).c_str());
        const char *name = entry ? jso_obj_get_string_origin(entry, "name") : nullptr;
        if (!name)
            continue;
        UsrDefAudioEntry &u = out[n++];
        u.number = static_cast<uint16_t>(number);
        // Longer names are cut to 102 bytes and always terminated.
        std::snprintf(u.name, sizeof u.name, "%s", name);
        const int64_t pos = entry_index(entry);
        // A negative or too large position becomes 0, so the cast cannot wrap it into a wrong
        // place in the list.
        u.index = pos > 0 && pos <= 0xFFFFFFFFll ? static_cast<uint32_t>(pos) : 0;
        // 8000 bytes a second are 8 bytes a millisecond, so a file of 16000 bytes lasts 2000 ms.
        u.duration = static_cast<uint32_t>(st.st_size / 8);
    }
    closedir(d);
    UA_LOG(1, "[MSG_ALARM]num is %d", n);
    return n;
}

extern "C" int get_usr_def_audio_table(ds_request *req, json_object *answer)
{
    if (!req || !answer) {
        UA_LOG(3, "[MSG_ALARM]Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    UsrDefAudioEntry list[USR_DEF_AUDIO_MAX];
    const int n = usr_def_audio_list(list, USR_DEF_AUDIO_MAX);
    const uint16_t first = msg_alarm_usr_def_start_id();
    for (int i = 0; i < n; i++) {
        json_object *v = jso_new_obj();
        json_object *o = jso_new_obj();
        // The key counts the places in this answer and is not the file number: a lone file 7 is
        // still "file_1". The id inside is what the other actions take.
        const std::string key = "file_" + std::to_string(i + 1);
        // The id is the reverse of file_number, so an id from this list leads back to the same
        // file. Position and duration are added as strings, the id as a number.
        const bool ok = v && o && jso_add_int(v, "id", list[i].number + first - 1) == 0 &&
                        jso_add_string(v, "name", list[i].name) == 0 &&
                        jso_add_string_from_int(v, "index", list[i].index) == 0 &&
                        jso_add_string_from_int(v, "duration", list[i].duration) == 0;
        if (!ok || jso_add_obj(o, key.c_str(), v) != 0) {
            // v is freed separately only when it was incomplete and so was never handed to o.
            if (!ok)
                jso_free_obj(v);
            jso_free_obj(o);
            UA_LOG(3, "[MSG_ALARM]New jso error.");
            return -1;
        }
        if (jso_array_add(answer, o) != 0)
            return -1;
    }
    return 0;
}

extern "C" int do_usr_def_audio_test_audio_action(ds_request *, json_object *params)
{
    if (!params || !json_object_is_type(params, json_type_object))
        return DS_ERR_UNSUPPORTED;
    const char *action = jso_obj_get_string_origin(params, "action");
    if (action && std::strcmp(action, "stop") == 0) {
        // Stopping is a play request without a file, at the same priority and volume call as a
        // test play.
        msg_alarm_send_play(nullptr, USR_DEF_AUDIO_TEST_PRIORITY, msg_alarm_get_volume(), 1, 0);
        UA_LOG(1, "[MSG_ALARM]Try to stop system audio");
        return 0;
    }
    int64_t id = 65535, force = 0;
    // A missing or unreadable id falls back to 65535, while a missing "force" refuses the request.
    if (jso_get(params, "id") && jso_obj_get_int(params, "id", &id) != 0)
        id = 65535;
    if (jso_obj_get_int(params, "force", &force) != 0)
        return DS_ERR_UNSUPPORTED;
    UA_LOG(1, "[MSG_ALARM]%s:\nid:%d, force:%d\n", "test_usr_def_audio", static_cast<int>(id),
           static_cast<int>(force));
    std::string file;
    const uint16_t first = msg_alarm_usr_def_start_id();
    // Ids below MSG_ALARM_BUILTIN_SOUNDS name built-in sounds, those from first on the user's
    // files. An id in neither range leaves the file name empty, so nothing is played and the
    // action still returns 0.
    if (id >= 0 && id < MSG_ALARM_BUILTIN_SOUNDS) {
        file = msg_alarm_builtin_sound(static_cast<uint32_t>(id));
    } else if (id >= first && id < MSG_ALARM_USER_TYPE_END - 1) {
        const uint32_t number = static_cast<uint32_t>(id - first + 1);
        // The check uses the path from orva_path, while the play request carries the plain one.
        if (exists(audio_file(number)))
            file = std::string(USR_DEF_AUDIO_DIR "/") + std::to_string(number) + ".g711";
        else
            UA_LOG(3, "[MSG_ALARM]id(%d) not exist", static_cast<int>(id));
    }
    if (!file.empty())
        msg_alarm_send_play(file.c_str(), USR_DEF_AUDIO_TEST_PRIORITY, msg_alarm_get_volume(), 1, force != 0);
    return 0;
}

extern "C" int do_usr_def_audio_modify_audio_action(ds_request *, json_object *params)
{
    if (!params || !json_object_is_type(params, json_type_array)) {
        UA_LOG(3, "[MSG_ALARM]Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    if (jso_array_length(params) == 0) {
        UA_LOG(3, "[MSG_ALARM]There is no id");
        return DS_ERR_UNSUPPORTED;
    }
    JsoPtr index = read_index();
    if (!index) {
        UA_LOG(3, "[MSG_ALARM]no audio index file.\n");
        return DS_ERR_UNSUPPORTED;
    }
    UA_LOG(1, "[MSG_ALARM]Run modify info");
    const uint16_t first = msg_alarm_usr_def_start_id();
    for (size_t i = 0; i < jso_array_length(params); i++) {
        json_object *e = jso_array_get_idx(params, i);
        if (!e || !json_object_is_type(e, json_type_object))
            continue;
        // Two shapes are accepted: the item itself with its "id", or a wrapper such as {"x":
        // {"id": ...}} whose values are the items. The keys of a wrapper are not looked at.
        if (jso_get(e, "id")) {
            modify_one(index.get(), e, first);
            continue;
        }
        json_object_object_foreach(e, key, val)
        {
            (void)key;
            modify_one(index.get(), val, first);
        }
    }
    // All changes are made in memory first, so one write and one message cover the whole request.
    if (write_index(index.get()) != 0)
        UA_LOG(3, "[MSG_ALARM]write %s failed", USR_DEF_AUDIO_INDEX);
    send_changed();
    return 0;
}

extern "C" int do_usr_def_audio_delete_audio_action(ds_request *, json_object *params)
{
    json_object *ids = params && json_object_is_type(params, json_type_object) ? jso_get(params, "id") : nullptr;
    if (!ids || !json_object_is_type(ids, json_type_array) || jso_array_length(ids) == 0)
        return DS_ERR_UNSUPPORTED;
    JsoPtr index = read_index();
    if (!index) {
        UA_LOG(3, "[MSG_ALARM]no audio index file.\n");
        return DS_ERR_UNSUPPORTED;
    }
    std::printf("Run delete file.\n");
    std::fflush(stdout);
    const uint16_t first = msg_alarm_usr_def_start_id();
    // The positions the deleted sounds had, as they were before the request, for closing the gaps
    // afterwards.
    std::vector<int64_t> removed;
    for (size_t i = 0; i < jso_array_length(ids); i++) {
        int64_t id = 0;
        if (jso_get_int(jso_array_get_idx(ids, i), &id) != 0)
            continue;
        UA_LOG(1, "[MSG_ALARM]to be del is %d", static_cast<int>(id));
        const uint32_t number = file_number(id, first);
        // An id that is no user sound or whose file is gone is skipped. This also covers an id
        // named twice, once the first pass has removed its file.
        if (!number || !exists(audio_file(number)))
            continue;
        // If the alarm is set to the sound being deleted, its type goes back to 0 and is saved
        // before the file is removed, so the stored setting does not keep naming a missing file.
        // The record is read again for each id.
        MsgAlarmInfo info{};
        if (ds_read(MSG_ALARM_INFO_PATH, &info, sizeof info) == static_cast<int>(sizeof info) &&
            info.alarm_type == id) {
            info.alarm_type = 0;
            ds_advanced_write(MSG_ALARM_INFO_PATH, &info, sizeof info, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        }
        if (std::remove(audio_file(number).c_str()) != 0) {
            UA_LOG(3, "[MSG_ALARM]remove failed:");
            std::fprintf(stderr, "remove failed\n");
        }
        const std::string key = std::to_string(number);
        if (json_object *entry = jso_get(index.get(), key.c_str())) {
            // The position must be taken before the entry is deleted from the index two lines
            // below.
            if (removed.size() < USR_DEF_AUDIO_MAX)
                removed.push_back(entry_index(entry));
            jso_obj_del(index.get(), key.c_str());
        }
    }
    // Close the gaps the removed positions left.
    json_object_object_foreach(index.get(), key, entry)
    {
        (void)key;
        if (!json_object_is_type(entry, json_type_object))
            continue;
        const int64_t pos = entry_index(entry);
        // Each remaining sound moves up by the number of removed positions before it. With
        // positions 1 to 5 and 2 and 4 removed, 1 stays, 3 has one below it and becomes 2, and 5
        // has two and becomes 3. The comparison uses old positions on both sides, so the order of
        // the walk does not matter.
        const int64_t below = std::count_if(removed.begin(), removed.end(), [pos](int64_t r) { return r < pos; });
        if (below)
            jso_add_string_from_int(entry, "index", pos - below);
    }
    if (write_index(index.get()) != 0)
        UA_LOG(3, "[MSG_ALARM]write %s failed", USR_DEF_AUDIO_INDEX);
    send_changed();
    return 0;
}

extern "C" int usr_def_audio_register(void)
{
    int failed = 0;
    // The results are collected with |= so that one failed registration does not keep the others
    // from being tried.
    failed |= ds_register_get_json_ex("msg_alarm", "usr_def_audio", nullptr, get_usr_def_audio_table, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("msg_alarm", "test_usr_def_audio", do_usr_def_audio_test_audio_action,
                                    DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("msg_alarm", "modify_audio", do_usr_def_audio_modify_audio_action,
                                    DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("msg_alarm", "delete_usr_def_audio", do_usr_def_audio_delete_audio_action,
                                    DS_ALLOW_DEFAULT);
    if (failed)
        UA_LOG(3, "[MSG_ALARM]register usr def audio failed");
    return failed ? -1 : 0;
}
