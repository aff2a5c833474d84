// The module `audio_lib`: user slots, the cloud voice list, playing voices,
// its four actions and its message handlers. Runs on the event loop; the
// list is shared with the download thread under the library's mutex.
#include "media/voice/audio_lib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "media/speaker/speaker.h"
#include "media/speaker/speaker_models.h"
#include "media/voice/audio_lib_internal.h"
#include "media/voice/voice_http.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

namespace alib {

// The object is created on first use and not deleted, so it outlasts the destruction of static
// objects at exit, when the download thread might still refer to it.
Library &lib()
{
    static Library *l = new Library;
    return *l;
}

// The id becomes a file name unchanged, which is why the functions that add or delete entries
// check it with audio_lib_id_valid first. The result has no root prefix; code that touches the
// file passes it through orva_path.
std::string cloud_file_path(const std::string &id)
{
    return std::string(AUDIO_LIB_CLOUD_DIR) + "/" + id + ".g711";
}

// The lock ends with the call, but the pointer leads into the shared list. A caller that uses it
// must hold the mutex itself for as long as it does, which works because the mutex is recursive.
CloudItem *find_item(const std::string &id)
{
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    for (CloudItem &it : lib().items)
        if (it.id == id)
            return &it;
    return nullptr;
}

// Returns 0 for an id already listed too, so callers can repeat it freely. It merely enters the
// voice in the list; callers follow it with enable_audio_lib_get_locations_thread to have it
// fetched.
int add_item_to_cloud_audio_list(const std::string &id)
{
    AUDIO_LIB_PUSH("[AUDIO_LIB]audio_id:%s\n", id.c_str());
    if (!audio_lib_id_valid(id.c_str()))
        return -1;
    // Search and insertion happen under one lock, so two threads cannot both find the id missing
    // and add it twice.
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    if (find_item(id)) {
        AUDIO_LIB_PUSH("[AUDIO_LIB]%s:item exist!\n", id.c_str());
        return 0;
    }
    CloudItem it;
    it.id = id;
    try {
        lib().items.push_back(std::move(it));
    } catch (...) {
        AUDIO_LIB_PUSH("[AUDIO_LIB]calloc failed!\n");
        return -1;
    }
    return 0;
}

// The id is used again after the entry has been removed, so it must not be a reference to the id
// inside that entry. The file goes under the same lock, and a file that does not exist is not
// treated as an error.
void delete_item_from_cloud_audio_list(const std::string &id)
{
    if (!audio_lib_id_valid(id.c_str()))
        return;
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    lib().items.remove_if([&id](const CloudItem &it) { return it.id == id; });
    unlink(orva_path(cloud_file_path(id)).c_str());
}

} // namespace alib

using namespace alib;

namespace {

constexpr uint32_t kTestSlot = 6;
constexpr uint32_t kPlayPriority = 0x500;
// Counts the repeats after the first look. With 5, an unfinished download is looked at six times,
// one period of 2 apart, and then given up.
constexpr int kPendingChecks = 5;
constexpr uint32_t kPendingPeriodS = 2;
constexpr size_t kModifyMax = 10;

// Type 0 with an empty id is a free slot; other types come from audio_lib_id_type.
struct UserSlot {
    uint32_t type = 0;
    std::string id;
};

// State of the event loop side. There is room for one waiting cloud voice, so a newer request
// replaces the one before it.
struct AudioLibState {
    UserSlot slots[AUDIO_LIB_USER_SLOTS];
    uint32_t quick_play = 0;
    // pending cloud play
    std::string pending_id;
    int pending_checks = 0;
    // Set when the greeting was already played in place of the voice; the timer then does not play
    // the voice late.
    int pending_placeholder = 0;
    // Timer handle, or -1 while none is running.
    int pending_timer = -1;
    bool started = false;
};
AudioLibState g;

// Built-in voices by exact id text.
struct Builtin {
    const char *id;
    const char *file;
};
// Divided by 4096, as audio_lib_delete_audio does, these ids give 2 or 3: 8203 gives 2, 12288 and
// 14336 give 3. The entries under /tmp may have no file yet, so the player tests for it before
// sending.
const Builtin k_builtin[] = {
    {"12288", "/lib/audio/hello.g711"},
    {"14336", "/lib/audio/byebye.g711"},
    {"12544", "/lib/audio/ring_outdoor_1.g711"},
    {"12545", "/lib/audio/ring_outdoor_2.g711"},
    {"12546", "/lib/audio/ring_outdoor_3.g711"},
    {"12547", "/lib/audio/ring_outdoor_4.g711"},
    {"12548", "/lib/audio/ring_outdoor_5.g711"},
    {"13056", "/lib/audio/quick_audio_play/express_pkg_pls_put_the_door.g711"},
    {"13057", "/lib/audio/quick_audio_play/linger_long_time_on_my_door.g711"},
    {"13058", "/lib/audio/quick_audio_play/open_door_now.g711"},
    {"13059", "/lib/audio/quick_audio_play/pls_keep_msg.g711"},
    {"13060", "/lib/audio/quick_audio_play/wait_come_soon.g711"},
    {"8203", "/tmp/audio_lib_alarm_1.g711"},
    {"8204", "/tmp/audio_lib_alarm_2.g711"},
    {"8205", "/tmp/audio_lib_alarm_3.g711"},
    {"8206", "/tmp/audio_lib_alarm_4.g711"},
    {"8207", "/tmp/audio_lib_alarm_5.g711"},
    {"8208", "/tmp/audio_lib_alarm_6.g711"},
    {"8209", "/tmp/audio_lib_alarm_7.g711"},
    {"8210", "/tmp/audio_lib_alarm_8.g711"},
    {"8211", "/tmp/audio_lib_alarm_9.g711"},
    {"8212", "/tmp/audio_lib_alarm_10.g711"},
};

const char *builtin_file(const char *id)
{
    for (const Builtin &b : k_builtin)
        if (strcmp(b.id, id) == 0)
            return b.file;
    return nullptr;
}

// A kind-1 play request; the voice library's requests set the flag byte.
void send_play(const char *file, uint32_t priority, uint32_t volume, uint8_t interrupt, uint8_t flag)
{
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_PROMPT;
    r.priority = priority;
    // Limits the volume to what the 16-bit field holds: 70000 becomes 65535, where a plain cast
    // would give 4464.
    r.volume = static_cast<uint16_t>(volume > 0xFFFF ? 0xFFFF : volume);
    r.interrupt = interrupt;
    r.flag = flag;
    // A path that is too long is cut and still terminated, as the encoder demands.
    snprintf(r.path, sizeof r.path, "%s", file);
    std::vector<uint8_t> buf(SPEAKER_PLAY_REQUEST_SIZE);
    if (speaker_play_request_encode(&r, buf.data()) == 0)
        msg_send(MSG_AUDIO_PLAY, buf.data(), static_cast<uint32_t>(buf.size()));
}

// Fills the fixed record of operation, id, name and directory at bytes 0, 4, 8 and 40. This file
// sends operation 0 to delete, 1 to rename, 2 to change the directory and 4 for a voice a slot has
// given up. The name is cut to 31 characters.
void send_changed(uint32_t op, uint32_t id, const char *name, uint32_t dir)
{
    uint8_t b[AUDIO_LIB_CHANGED_SIZE] = {};
    put_le32(b, op);
    put_le32(b + 4, id);
    if (name)
        snprintf(reinterpret_cast<char *>(b + 8), 32, "%s", name);
    put_le32(b + 40, dir);
    msg_send(MSG_AUDIO_LIB_CHANGED, b, sizeof b);
}

// Builds the layout update_audio_lib_info reads: the slot at byte 0 and a terminated id in the 64
// bytes from 4.
void send_update(uint32_t slot, const char *id)
{
    uint8_t b[AUDIO_LIB_UPDATE_SIZE] = {};
    put_le32(b, slot);
    snprintf(reinterpret_cast<char *>(b + 4), 64, "%s", id);
    msg_send(MSG_AUDIO_LIB_UPDATE, b, sizeof b);
}

// A text field of a message: terminated within `n` bytes, else null.
const char *field_text(const uint8_t *p, size_t n)
{
    const char *s = reinterpret_cast<const char *>(p);
    // The pointer leads into the message itself, so it must not be kept after the handler returns.
    return memchr(s, '\0', n) ? s : nullptr;
}

// Several slots may hold the same voice. Its file or id may be given up when this returns false
// for the slot being changed.
bool used_by_other_slot(const std::string &id, uint32_t except)
{
    for (uint32_t i = 0; i < AUDIO_LIB_USER_SLOTS; i++)
        if (i != except && g.slots[i].id == id)
            return true;
    return false;
}

void delete_pending_timer()
{
    if (g.pending_timer >= 0)
        inet_del_timer(g.pending_timer);
    g.pending_timer = -1;
}

// Looks whether the awaited cloud voice has arrived, and plays it, waits another period or gives
// up.
void play_handle_timer(void *)
{
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    // The timer that called this has run out, so its handle is dropped at once;
    // delete_pending_timer would otherwise cancel a handle that is no longer ours.
    g.pending_timer = -1;
    CloudItem *it = find_item(g.pending_id);
    if (it && it->state == CLOUD_AUDIO_READY) {
        if (!g.pending_placeholder) {
            AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]item->file:%s.", it->file.c_str());
            send_play(it->file.c_str(), kPlayPriority, 0, 0, 0);
        }
        // The wait ends here whether or not the voice was played; with a placeholder the finished
        // download serves later requests.
        return;
    }
    // With 5 checks left the timer is set again and 4 remain; at 0 the wait ends without a sound.
    // The id is entered again each time in case the entry was removed meanwhile, which does
    // nothing if it is still there.
    if (g.pending_checks > 0) {
        add_item_to_cloud_audio_list(g.pending_id);
        enable_audio_lib_get_locations_thread();
        g.pending_checks--;
        g.pending_timer = inet_add_timer(play_handle_timer, nullptr, kPendingPeriodS, 1);
    }
}

// ---- actions

bool get_string(json_object *param, const char *key, std::string *out)
{
    const char *s = jso_obj_get_string_origin(param, key);
    if (!s)
        return false;
    *out = s;
    return true;
}

int invalid_params()
{
    AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Invalid params.");
    return DS_ERR_UNSUPPORTED;
}

// Plays a voice on request and then announces it for the test slot. The type must be present, but
// its value does not affect the result.
int audio_lib_test_audio(ds_request *, json_object *param)
{
    AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]audio_lib_test_audio.");
    int64_t type = 0, force = 0, vol = 0;
    std::string id;
    if (!param || jso_obj_get_int(param, "type", &type) != 0 || !get_string(param, "id", &id) ||
        jso_obj_get_int(param, "force", &force) != 0 || !audio_lib_id_valid(id.c_str()))
        return invalid_params();
    if (jso_get(param, "vol")) {
        if (jso_obj_get_int(param, "vol", &vol) != 0)
            return invalid_params();
        // A volume that is given but below 1 succeeds without playing. If the key is missing, 0 is
        // passed on, so 0 reaches the player as "not given".
        if (vol < 1)
            return 0;
    }
    // Any nonzero force becomes 1, and a volume of 250 is lowered to 100.
    int r = audio_lib_play_audio_once(id.c_str(), force ? 1 : 0, 0, static_cast<uint32_t>(vol > 100 ? 100 : vol),
                                      kPlayPriority);
    if (r != 0)
        return r;
    send_update(kTestSlot, id.c_str());
    return 0;
}

int quick_audio_play_handle(ds_request *, json_object *param)
{
    AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]audio_lib_play_audio.");
    int64_t type = 0;
    std::string id;
    if (!param || jso_obj_get_int(param, "type", &type) != 0 || !get_string(param, "id", &id) ||
        !audio_lib_id_valid(id.c_str()))
        return invalid_params();
    // The parameters are judged first, so a bad request is an error even when quick play is off; a
    // good one then succeeds silently.
    if (!g.quick_play)
        return 0;
    return audio_lib_play_audio_once(id.c_str(), 1, 0, 0, kPlayPriority);
}

int audio_lib_delete_audio(ds_request *, json_object *param)
{
    AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]Run audio_lib_delete_file.");
    json_object *types = param ? jso_get(param, "type") : nullptr;
    json_object *ids = param ? jso_get(param, "id") : nullptr;
    // The two arrays belong together by position, so they must be equally long and not empty.
    if (!types || !ids || !json_object_is_type(types, json_type_array) || !json_object_is_type(ids, json_type_array) ||
        jso_array_length(types) == 0 || jso_array_length(types) != jso_array_length(ids))
        return invalid_params();
    for (size_t i = 0; i < jso_array_length(types); i++) {
        int64_t type = 0, id = 0;
        // An entry that is not a number is passed over and the rest of the list is still handled.
        if (jso_get_int(jso_array_get_idx(types, i), &type) != 0 || jso_get_int(jso_array_get_idx(ids, i), &id) != 0)
            continue;
        AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]type:%d id:%d\n", static_cast<int>(type), static_cast<int>(id));
        if (type != 1)
            continue;
        AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]audio_id:%d sub_type:%d\n", static_cast<int>(id),
                      static_cast<int>(id / 4096));
        // Lets through the ids from 8192 to 12287: 8203 / 4096 is 2 and is announced as deleted,
        // while the built-in 12288 gives 3 and is left alone.
        if (id >= 0 && id / 4096 == 2)
            send_changed(0, static_cast<uint32_t>(id), nullptr, 0);
    }
    return 0;
}

// Renames voices and moves them between directories. The name array must be present but may be
// empty, meaning no renames; the directory array may be missing or empty.
int audio_lib_modify_audio(ds_request *, json_object *param)
{
    json_object *ids = param ? jso_get(param, "id") : nullptr;
    if (param)
        std::printf("%s\n", jso_to_string_origin(param));
    if (!ids || !json_object_is_type(ids, json_type_array)) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Get param fail.");
        return DS_ERR_UNSUPPORTED;
    }
    size_t n = jso_array_length(ids);
    if (n == 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]There is no id");
        return DS_ERR_UNSUPPORTED;
    }
    json_object *names = jso_get(param, "name");
    if (!names || !json_object_is_type(names, json_type_array)) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Faile to get name");
        return DS_ERR_UNSUPPORTED;
    }
    json_object *dirs = jso_get(param, "dir");
    if (dirs && !json_object_is_type(dirs, json_type_array))
        return DS_ERR_UNSUPPORTED;
    size_t nn = jso_array_length(names), nd = dirs ? jso_array_length(dirs) : 0;
    // Lengths are compared with the full id list, not the shortened one: 12 ids need 12 names
    // although 10 are used.
    if ((nn != 0 && nn != n) || (nd != 0 && nd != n))
        return DS_ERR_UNSUPPORTED;
    // One request changes at most ten voices; the rest of a longer list is
    // left as it is.
    const size_t take = std::min(n, kModifyMax);
    if (n > take)
        AUDIO_LIB_LOG(LOG_LEVEL_WARN, "[AUDIO_LIB]only the first %zu of %zu ids are taken", take, n);
    // The ids are converted before the first message goes out, so a bad id changes nothing. A bad
    // name or directory is found later, when messages for earlier entries have already been sent.
    std::vector<uint32_t> idv(take);
    for (size_t i = 0; i < take; i++) {
        int64_t v = 0;
        if (jso_get_int(jso_array_get_idx(ids, i), &v) != 0 || v < 0 || v > 0xFFFFFFFFll)
            return DS_ERR_UNSUPPORTED;
        idv[i] = static_cast<uint32_t>(v);
    }
    if (nn == 0)
        AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]There is no new name");
    for (size_t i = 0; i < take && nn != 0; i++) {
        const char *enc = jso_get_string_origin(jso_array_get_idx(names, i));
        if (!enc)
            return DS_ERR_UNSUPPORTED;
        // Holds the decoded name; send_changed then carries over its first 31 characters.
        char name[1024] = {};
        urldecode(enc, name, sizeof name);
        AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]name = %s, id = %d", name, static_cast<int>(idv[i]));
        send_changed(1, idv[i], name, 0);
    }
    if (nd == 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]no dir list");
        return 0;
    }
    for (size_t i = 0; i < take; i++) {
        int64_t d = 0;
        if (jso_get_int(jso_array_get_idx(dirs, i), &d) != 0)
            return DS_ERR_UNSUPPORTED;
        send_changed(2, idv[i], nullptr, static_cast<uint32_t>(d));
    }
    return 0;
}

int audio_play_state_noop(uint32_t, const void *, uint32_t)
{
    return 0;
}

// ---- life cycle

int audio_lib_init()
{
    for (UserSlot &s : g.slots)
        s = UserSlot{};
    {
        // The inner block releases the mutex before init_audio_lib_download is called.
        std::lock_guard<std::recursive_mutex> l(lib().mu);
        lib().items.clear();
    }
    g.pending_id.clear();
    g.pending_timer = -1;
    // The result is kept and returned at the end, so the handlers are attached even when the
    // download part fails to start.
    int r = init_audio_lib_download();
    AudioCapability cap;
    // Quick play stays off unless the whole capability record was read and its first character is
    // a digit from 1 to 9.
    g.quick_play = 0;
    if (ds_read(AUDIO_CAPABILITY_PATH, &cap, sizeof cap) == static_cast<int>(sizeof cap))
        g.quick_play = cap.quick_audio_play[0] >= '1' && cap.quick_audio_play[0] <= '9' ? 1 : 0;
    msg_attach_handler(MSG_ALARM_CLOCK_PLAY, audio_lib_alarm_clock_handle);
    msg_attach_handler(MSG_AUDIO_LIB_UPDATE, update_audio_lib_info);
    msg_attach_handler(MSG_AUDIO_PLAY_STATE, audio_play_state_noop);
    return r;
}

int audio_lib_start()
{
    // The flag keeps a second start from registering the actions twice, and tells stop whether
    // there is anything to unregister.
    if (!g.started) {
        ds_register_action_ex("audio_lib", "test_audio", audio_lib_test_audio, DS_ALLOW_DEFAULT);
        ds_register_action_ex("audio_lib", "play_audio", quick_audio_play_handle, DS_ALLOW_DEFAULT);
        ds_register_action_ex("audio_lib", "delete_audio", audio_lib_delete_audio, DS_ALLOW_DEFAULT);
        ds_register_action_ex("audio_lib", "modify_audio", audio_lib_modify_audio, DS_ALLOW_DEFAULT);
        g.started = true;
    }
    return 0;
}

int audio_lib_stop()
{
    if (g.started) {
        ds_unregister_action("audio_lib", "test_audio", audio_lib_test_audio);
        ds_unregister_action("audio_lib", "play_audio", quick_audio_play_handle);
        ds_unregister_action("audio_lib", "delete_audio", audio_lib_delete_audio);
        ds_unregister_action("audio_lib", "modify_audio", audio_lib_modify_audio);
        g.started = false;
    }
    msg_detach_handler(MSG_ALARM_CLOCK_PLAY, audio_lib_alarm_clock_handle);
    msg_detach_handler(MSG_AUDIO_LIB_UPDATE, update_audio_lib_info);
    msg_detach_handler(MSG_AUDIO_PLAY_STATE, audio_play_state_noop);
    // The mutex shared with the download thread is not held during this call. The list is cleared
    // last, when the handlers are detached and the timer is cancelled, so neither can add entries
    // to it again.
    deinit_audio_lib_download();
    delete_pending_timer();
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    lib().items.clear();
    return 0;
}

// ---- data model

struct __attribute__((packed)) AudioLibFile {
    char dir[32];
    char id[32];
    char name[64];
};
static_assert(sizeof(AudioLibFile) == 128, "audio_lib file");
// Offsets into the packed record and text lengths without the terminator: 32 + 32 + 64 = 128
// bytes, with at most 31, 31 and 63 characters.
const ds_option_desc k_file_opts[] = {
    MD_STR(AudioLibFile, dir, 0, 31),
    MD_STR(AudioLibFile, id, 32, 31),
    MD_STR(AudioLibFile, name, 64, 63),
};
const ds_segment_desc k_file_tmpl[] = {MD_SEG("file", DS_LIMIT_RW, DS_ACCESS_ROOT, AudioLibFile, k_file_opts)};
const ds_table_desc k_audio_lib_tables[] = {{"audio_lib_dev_pre", DS_ATTR_LIST_CONFIG, 0, 32, 1, k_file_tmpl}};
// Two descriptors carry the name audio_lib. This one brings the table and no functions, the next
// one the functions and no table; they are registered by separate calls.
const ds_module_desc k_audio_lib_model = {
    .name = "audio_lib",
    .init = nullptr,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_audio_lib_tables),
    .tables = k_audio_lib_tables,
    .watch_count = 0,
    .watches = nullptr,
};
const ds_module_desc k_audio_lib = {
    .name = "audio_lib",
    .init = audio_lib_init,
    .check = nullptr,
    .reload = nullptr,
    .start = audio_lib_start,
    .stop = audio_lib_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

void must_register(const ds_module_desc *desc)
{
    if (!ds_register_module("audio_lib", desc)) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

} // namespace

// Takes one of two ways by the length of the id. A short id names a built-in file that is played
// at once or not at all; a longer one is a cloud voice, which may first have to be downloaded
// while a timer waits for it.
extern "C" int audio_lib_play_audio_once(const char *id, uint8_t interrupt, int placeholder, uint32_t volume,
                                         uint32_t priority)
{
    const int type = audio_lib_id_type(id);
    if (type < 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]invalid audio id");
        return DS_ERR_UNSUPPORTED;
    }
    if (strlen(id) < VOICE_CLOUD_ID_MIN) {
        if (type == 2 || type == 3) {
            const char *file = builtin_file(id);
            // The root prefix is applied for the test on disk, while the message carries the plain
            // path. If the file is missing, the greeting is sent when a placeholder was asked for;
            // either way the result is 0.
            if (file && access(orva_path(file).c_str(), R_OK) == 0)
                send_play(file, priority, volume, interrupt, 1);
            else if (placeholder)
                send_play(AUDIO_LIB_GREETING, priority, 0, 0, 1);
            return 0;
        }
        // Short ids of these types have no file here, so nothing is played and the call still
        // succeeds.
        if (type == 1 || type == 4)
            return 0;
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]\n");
        return DS_ERR_UNSUPPORTED;
    }
    // Held to the end of the function, so the entry cannot be removed while its file name is being
    // read and the download thread does not change the list in between.
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    CloudItem *it = find_item(id);
    if (it && it->state == CLOUD_AUDIO_READY) {
        send_play(it->file.c_str(), priority, volume, 0, 1);
        return 0;
    }
    add_item_to_cloud_audio_list(id);
    enable_audio_lib_get_locations_thread();
    // The previous wait is cancelled before its id is overwritten; otherwise the old timer would
    // fire early for the new voice.
    delete_pending_timer();
    g.pending_id = id;
    g.pending_checks = kPendingChecks;
    g.pending_placeholder = placeholder ? 1 : 0;
    if (placeholder)
        send_play(AUDIO_LIB_GREETING, priority, 0, 0, 1);
    g.pending_timer = inet_add_timer(play_handle_timer, nullptr, kPendingPeriodS, 1);
    return 0;
}

extern "C" int audio_lib_alarm_clock_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != ALARM_CLOCK_PLAY_SIZE)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const char *id = field_text(p, 64);
    // Read as signed so that the tests below refuse negative values: 0xFFFFFFFF becomes -1.
    int32_t repeat = static_cast<int32_t>(get_le32(p + 64));
    int32_t volume = static_cast<int32_t>(get_le32(p + 68));
    uint32_t priority = get_le32(p + 72);
    if (!id || repeat < 1 || volume < 1 || priority > SPEAKER_PRIORITY_MAX || !audio_lib_id_valid(id))
        return -1;
    // The placeholder is requested so that the alarm sounds with the greeting when its voice is
    // not on the device.
    return audio_lib_play_audio_once(id, 0, 1, static_cast<uint32_t>(volume), priority) == 0 ? 0 : -1;
}

extern "C" int update_audio_lib_info(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != AUDIO_LIB_UPDATE_SIZE)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint32_t slot = get_le32(p);
    const char *text = field_text(p + 4, 64);
    if (!text)
        return -1;
    // A slot out of range is logged but reported as handled, unlike a malformed message, which
    // returns -1.
    if (slot >= AUDIO_LIB_USER_SLOTS) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]user error!");
        return 0;
    }
    // An empty id clears the slot; anything else must be a voice id, since a
    // cloud voice's id becomes its file name.
    if (text[0] && !audio_lib_id_valid(text)) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]user:%u refused: not a voice id", slot);
        return -1;
    }
    const std::string id = text;
    const uint32_t type = id.empty() ? 0 : static_cast<uint32_t>(audio_lib_id_type(text));
    AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]user:%d type:%d audio_id:%s", static_cast<int>(slot),
                  static_cast<int>(type), id.c_str());
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    // A reference to the live slot: the decisions below need the old type and id, so both are
    // overwritten last.
    UserSlot &prev = g.slots[slot];
    if (prev.type == 4) {
        if (type == 4 && id != prev.id) {
            // The old cloud file is deleted when no other slot still uses it. A message that
            // repeats the same cloud id matches neither branch and keeps the file.
            if (!used_by_other_slot(prev.id, slot))
                delete_item_from_cloud_audio_list(prev.id);
            add_item_to_cloud_audio_list(id);
            enable_audio_lib_get_locations_thread();
        } else if (type != 4 && !used_by_other_slot(prev.id, slot)) {
            delete_item_from_cloud_audio_list(prev.id);
        }
    } else if (type == 4) {
        add_item_to_cloud_audio_list(id);
        enable_audio_lib_get_locations_thread();
    } else if ((prev.type == 1 || prev.type == 2) && !used_by_other_slot(prev.id, slot)) {
        // The message carries the id as a number, so the text "8203" is sent as 8203.
        send_changed(4, static_cast<uint32_t>(strtoul(prev.id.c_str(), nullptr, 10)), nullptr, 0);
    }
    prev.type = type;
    prev.id = id;
    return 0;
}

extern "C" int audio_lib_voice_server_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != VOICE_SERVER_INFO_SIZE)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const char *token = field_text(p, 256);
    const char *host = field_text(p + 256, 512);
    if (!token || !host)
        return -1;
    {
        // Token, host and port change under one lock, so the download thread cannot pair a new
        // token with an old host. The flag tells it that they are set.
        std::lock_guard<std::recursive_mutex> l(lib().mu);
        lib().token = token;
        lib().host = host;
        lib().port = get_le32(p + 768);
        lib().token_valid = true;
    }
    // Called after the lock is released; voices entered before the server was known can now be
    // fetched.
    enable_audio_lib_get_locations_thread();
    return 0;
}

extern "C" int audio_lib_cloud_state(const char *id)
{
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    // Null is tested before the call because a std::string must not be built from a null pointer.
    // An unlisted id gives -1.
    CloudItem *it = id ? find_item(id) : nullptr;
    return it ? static_cast<int>(it->state) : -1;
}

extern "C" int audio_lib_cloud_count(void)
{
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    return static_cast<int>(lib().items.size());
}

extern "C" const char *audio_lib_slot_id(uint32_t slot)
{
    // The text belongs to the slot, so the pointer is good until that slot next changes; a slot
    // out of range still gives a valid pointer.
    return slot < AUDIO_LIB_USER_SLOTS ? g.slots[slot].id.c_str() : "";
}

extern "C" void audio_lib_data_model(void)
{
    must_register(&k_audio_lib_model);
}

extern "C" void audio_lib_main(void)
{
    must_register(&k_audio_lib);
}
