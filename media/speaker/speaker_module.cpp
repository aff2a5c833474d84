// The module `speaker`: play requests, settings, output selection, language,
// the action "play_audio" and the console object. Everything here runs on
// the event loop except recover_priority_handle, which the play thread calls
// too (the priority state has its own mutex).
#include "media/speaker/speaker_module.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include <json-c/json.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "media/speaker/speaker_internal.h"
#include "media/speaker/speaker_log.h"
#include "media/speaker/speaker_models.h"
#include "media/speaker/speaker_models_internal.h"
#include "media/speaker/speaker_priority.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/mi/mi_gpio.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

constexpr uint32_t kMicRate8kIndex = 11;   // "8" of the microphone's rate names
constexpr uint32_t kPromptRate = 8000;
constexpr uint32_t kMusicRate = 44100;
// Codec values of 2 and above all mean 16-bit PCM to the play context, so 255 is played as PCM
// like the tones.
constexpr uint8_t kCodecMusic = 255;
constexpr uint8_t kCodecTone = SPEAKER_CODEC_PCM;
constexpr int kLanguageTextSize = 16;

// Keeps what the settings ask for (cfg_*) apart from what the output was last given (*_applied,
// applied_*), so that a change of settings sends only the differences. It has no lock: only code
// on the event loop may touch it, and the play thread must not.
struct SpeakerState {
    // settings
    uint32_t cfg_volume = 80;
    uint32_t cfg_mute = 0;
    uint32_t output_type = SPEAKER_OUT_SPEAKER;
    bool mute_supported = false;
    uint32_t system_volume = 80;
    // what the output has been given
    uint32_t mute_applied = 0;
    uint32_t applied_volume = 80;
    // Share of cfg_volume that the current source gets. Streams set it from their request; an
    // unmuted prompt or music file puts it back to 100.
    uint32_t stream_percent = 100;
    // Set by the source that started last: 2 for prompts and tones, 4 for music,
    // AO_VOLUME_TYPE_TALK or 0 for streams. Later volume requests reuse it.
    uint32_t volume_type = 2;
    uint32_t language = SPEAKER_LANG_OTHER;
    uint32_t mic_rate = 8000;
    // output lines
    int amp_gpio = -1;
    // GPIO_NONE means that no choice has been made yet, while -1 is a valid choice: an output
    // without an amplifier line.
    int applied_gpio = GPIO_NONE;
    uint32_t lineout_gpio = GPIO_NONE;
    uint32_t lineout_level = 0;
    SpeakerHandle *handle = nullptr;
    bool inited = false;
};
SpeakerState g;

// The priority state and its mutex (the play thread releases it too).
std::mutex g_prio_mu;
SpeakerPriorityState g_prio = {-1, 0, 0};
uint32_t (*g_now)(void) = nullptr;

// Call with g_prio_mu held, since speaker_set_uptime_source changes g_now under that mutex.
uint32_t uptime()
{
    return g_now ? g_now() : get_sys_uptime();
}

// Built-in prompts of "play_audio" by language ("EN", "other") and id.
const char *const k_prompts[2][10] = {
    {"/lib/audio/wlan_state_connect_suc.g711", "/lib/audio/wlan_state_connecting.g711",
     "/lib/audio/wlan_state_password_err.g711", "/lib/audio/wlan_state_get_ip_fail.g711",
     "/lib/audio/wlan_state_mode_switch_suc.g711", "/lib/audio/sweep_frequency.g711", "/lib/audio/sd_abnormal.g711",
     "/lib/audio/reset_success.g711", "", "/lib/audio/register_success.g711"},
    {"", "", "/lib/audio/prompt_tone_failed.g711", "", "", "", "", "/lib/audio/prompt_tone_sucess.g711", "", ""},
};

struct Tone {
    const char *path;
    uint32_t rate;
};
// Test tones of "play_audio", ids 10 to 16 (16-bit PCM).
const Tone k_tones[7] = {
    {"/tmp/sweep_frequency.pcm", 16000},   {"/tmp/sweep_frequency.pcm", 22050},
    {"/tmp/sweep_frequency.pcm", 32000},   {"/tmp/sweep_frequency.pcm", 44100},
    {"/tmp/sweep_frequency.pcm", 48000},   {"/lib/audio/sweep_frequency.pcm", 48000},
    {"/tmp/mnt/harddisk_1/sweep_frequency.pcm", 48000},
};

template <size_t N> void term(char (&s)[N])
{
    s[N - 1] = '\0';
}

// ---- settings

bool read_gpio_cfg()
{
    // A read of any other size counts as a failure, which makes speaker_module_init give up. The
    // line-out GPIO keeps GPIO_NONE as its "absent" mark, unlike the amplifier GPIO, which is
    // turned into -1.
    GpioCfg cfg;
    if (ds_read(GPIO_CFG_PATH, &cfg, sizeof cfg) != static_cast<int>(sizeof cfg))
        return false;
    // "None" (999) is no amplifier line at all, the same as line-out.
    g.amp_gpio = cfg.audio_speaker_enable_gpio == GPIO_NONE ? -1 : static_cast<int>(cfg.audio_speaker_enable_gpio);
    g.lineout_gpio = cfg.lineout_gpio;
    return true;
}

// On a failed read the defaults stay: muting unsupported and a prompt volume of 80. The mute
// capability is text, so it is compared with the character '1'.
void read_capability()
{
    AudioDeviceSpeaker cap;
    if (ds_read(AUDIO_DEVICE_SPEAKER_PATH, &cap, sizeof cap) != static_cast<int>(sizeof cap)) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]read %s failed", AUDIO_DEVICE_SPEAKER_PATH);
        return;
    }
    g.mute_supported = cap.mute[0] == '1';
    g.system_volume = std::min<uint32_t>(cap.system_volume, 100);
}

void read_settings()
{
    AudioSpeaker s;
    if (ds_read(AUDIO_SPEAKER_PATH, &s, sizeof s) == static_cast<int>(sizeof s)) {
        g.cfg_volume = std::min<uint32_t>(s.volume, 100);
        g.cfg_mute = s.mute ? 1 : 0;
        g.output_type = s.output_device_type;
    } else {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]read %s failed", AUDIO_SPEAKER_PATH);
    }
}

// Only the index for "8" gives 8000; each other index counts as 16000. A failed read keeps the
// rate known so far.
void read_mic_rate()
{
    AudioMicrophone mic;
    if (ds_read(AUDIO_MICROPHONE_PATH, &mic, sizeof mic) == static_cast<int>(sizeof mic))
        g.mic_rate = mic.sampling_rate == kMicRate8kIndex ? 8000 : 16000;
}

void read_language()
{
    AudioLanguageInfo l;
    if (ds_read(AUDIO_LANGUAGE_PATH, &l, sizeof l) == static_cast<int>(sizeof l))
        g.language = l.language == SPEAKER_LANG_EN ? SPEAKER_LANG_EN : SPEAKER_LANG_OTHER;
}

// Picks the amplifier line from the output type, the line-out level and the board's GPIO. In Auto,
// level 1 selects line-out (-1) and any other level the amplifier; an unknown output type is
// treated as the speaker.
void update_output_device_gpio()
{
    int v;
    switch (g.output_type) {
    case SPEAKER_OUT_LINE: v = -1; break;
    case SPEAKER_OUT_AUTO: v = g.lineout_level == 1 ? -1 : g.amp_gpio; break;
    default: v = g.amp_gpio; break;
    }
    // The first choice after init never asks for a re-initialisation, because applied_gpio is
    // still GPIO_NONE. After that only a real change does, so that reloading unchanged settings
    // does not disturb an open output.
    const bool reinit = g.applied_gpio != GPIO_NONE && v != g.applied_gpio;
    g.applied_gpio = v;
    spk::play_set_output_gpio(v, reinit);
    SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]output gpio change to %d", v);
}

// Reads the stored settings again and brings the output in line with them. It runs at start and on
// each reload, so it must cope with being called when nothing has changed.
void apply_speaker_settings()
{
    read_settings();
    read_language();
    update_output_device_gpio();
    // read_settings has just copied the stored mute switch, so it has to be cleared again here on
    // a device that cannot mute.
    if (!g.mute_supported) {
        g.cfg_mute = 0;
        g.mute_applied = 0;
    }
    // Both factors are percentages: a setting of 80 with a stream at 50 gives 40. The division
    // drops fractions, so 75 with 33 gives 24.
    const uint32_t v = g.cfg_volume * g.stream_percent / 100;
    // With the output closed there is nothing to adjust. The values are only noted, and the next
    // job is built with them.
    if (!spk::play_output_open()) {
        g.applied_volume = v;
        g.mute_applied = g.cfg_mute;
        return;
    }
    if (g.cfg_mute && !g.mute_applied) {
        spk::play_request_mute(1);
    } else if (!g.cfg_mute && g.mute_applied) {
        // Unmuting sends the volume as well, even if applied_volume already equals v: a file job
        // queued while muted was given volume 0 and would otherwise stay silent.
        spk::play_request_mute(0);
        spk::play_request_volume(static_cast<int>(v), static_cast<int>(g.volume_type));
    }
    g.mute_applied = g.cfg_mute;
    if (v != g.applied_volume) {
        spk::play_request_volume(static_cast<int>(v), static_cast<int>(g.volume_type));
        g.applied_volume = v;
    }
}

// The line-out detect level through sysfs (0 when it cannot be read).
uint32_t read_lineout_level(uint32_t gpio)
{
    char path[64];
    // The pin is exported only for this one read and unexported below. Failure at any step gives
    // level 0, which in Auto selects the amplifier.
    if (mi_gpio_export(gpio) != 0) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]write %s error:%s\n", "/sys/class/gpio/export", "export failed");
        return 0;
    }
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%u/value", gpio);
    uint32_t level = 0;
    FILE *f = fopen(orva_path(path).c_str(), "r");
    char b[8] = {};
    if (!f || !fgets(b, sizeof b, f))
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]read %s error:%s\n", path, strerror(errno));
    else
        level = b[0] == '1' ? 1 : 0;
    if (f)
        fclose(f);
    mi_gpio_unexport(gpio);
    return level;
}

// ---- play requests

void log_request(const SpeakerPlayRequest *r)
{
    // The priority is printed as signed, so SPEAKER_PRIORITY_LOWEST shows as -1.
    SPEAKER_LOG(LOG_LEVEL_INFO,
                "[SPEAKER]\n------speaker recv msg------\n  priority:%d\n  unlock:%d\n  lock_interval:%d\n  file:%s\n"
                "-----------------------------\n",
                static_cast<int>(r->priority), r->unlock, r->lock_interval, r->path);
}

// Checks run before anything is stopped: a prompt that is refused, because the channel is off or
// the arbitration goes against it, leaves the current sound alone.
int handle_prompt(const SpeakerPlayRequest *r)
{
    if (!spk::play_prompts_enabled())
        return -1;
    log_request(r);
    if (update_audio_priority_param(r) != 0)
        return -1;
    // The prompt now playing stops and a job not yet taken is dropped; the
    // loop goes on at once and the play thread takes the new job when the
    // old one has ended.
    spk::play_preempt_prompt();
    // An empty path therefore acts as a stop: the current prompt has already been pre-empted, and
    // the priority just taken is given back because no job will follow to release it.
    if (r->path[0] == '\0') {
        recover_priority_handle(1, 0);
        return -1;
    }
    g.volume_type = 2;
    uint32_t vol = 0;
    // Muted prompts are still queued, at volume 0, so they run their course. Otherwise 0 in the
    // request selects the system volume and larger values are capped: 250 becomes 100.
    if (!g.mute_applied) {
        g.stream_percent = 100;
        vol = r->volume == 0 ? g.system_volume : std::min<uint32_t>(r->volume, 100);
    }
    g.applied_volume = vol;
    // A music file in progress is pre-empted, not waited for. The prompt has
    // already taken the priority over from the music by arbitration, so it
    // keeps it.
    if (spk::play_music_enabled())
        spk::play_disable_music();
    spk::FileJob job{0, 0, r->path, 1, SPEAKER_CODEC_ALAW, kPromptRate, kPromptRate, vol, 2, r->priority};
    spk::play_queue_file(job);
    return 0;
}

// Live talk does not go through update_audio_priority_param; it takes the output by switching off
// the prompt and music channels. Prompts stay off until SPEAKER_KIND_STOP_STREAM, so the later
// blocks of a talk skip both branches below.
int handle_stream(const SpeakerPlayRequest *r)
{
    if (r->length == 0 || r->length > SPEAKER_STREAM_BLOCK_MAX)
        return -1;
    if (spk::play_prompts_enabled()) {
        spk::play_disable_prompts();
        msg_send(MSG_SYSTEM_ALARM_TIMER_DEL, nullptr, 0);
    }
    // No arbitration took the priority from the music, so it has to be released here, unlike in
    // handle_prompt.
    if (spk::play_music_enabled()) {
        spk::play_disable_music();
        recover_priority_handle(1, 0);
    }
    g.volume_type = r->talk_volume_type ? AO_VOLUME_TYPE_TALK : 0;
    // A volume of 0 is taken literally here and gives v = 0, whereas a prompt would fall back to
    // the system volume.
    g.stream_percent = std::min<uint32_t>(r->volume, 100);
    const uint32_t v = g.cfg_volume * g.stream_percent / 100;
    uint32_t job_volume;
    // The output is already running for this stream, so a new volume goes to the play thread as a
    // request, and only when it differs from the last one; this branch runs for block after block.
    if (spk::play_output_open() && !spk::play_prompt_job()) {
        if (v != g.applied_volume)
            spk::play_request_volume(static_cast<int>(v), static_cast<int>(g.volume_type));
        g.applied_volume = v;
        job_volume = v;
    } else if (spk::play_output_open()) {
        job_volume = 0;
    } else {
        job_volume = g.mute_applied ? 0 : v;
        g.applied_volume = v;
    }
    // Talk audio is played at the microphone's rate: an 8000 Hz talk stream with the microphone at
    // 16000 opens the device at 16000. Other streams play at their own rate.
    const uint32_t device_rate = g.volume_type == AO_VOLUME_TYPE_TALK && r->rate != g.mic_rate ? g.mic_rate : r->rate;
    spk::play_queue_stream(r->data, r->length, r->codec, r->rate, device_rate, job_volume, g.volume_type, r->priority);
    return 0;
}

// The priority is settled before the music channel is opened, so a refused request changes neither
// the switch nor the volume state.
int handle_music(const SpeakerPlayRequest *r)
{
    // A job without a file would hold the priority with nothing to play.
    if (r->path[0] == '\0')
        return -1;
    if (update_audio_priority_param(r) != 0)
        return -1;
    g.volume_type = 4;
    uint32_t vol = 0;
    if (!g.mute_applied) {
        g.stream_percent = 100;
        // Music has no system default: both 0 and anything above 100 mean full volume.
        vol = r->volume == 0 || r->volume > 100 ? 100 : r->volume;
    } else {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]g_mute_switch");
    }
    // The channel may have been switched off by an earlier prompt, stream or stop, so it is opened
    // again before the job is queued.
    spk::play_enable_music();
    spk::FileJob job{1, r->resume_offset, r->path, 1, kCodecMusic, kMusicRate, kMusicRate, vol, 4, r->priority};
    spk::play_queue_file(job);
    return 0;
}

// ---- action "play_audio" and console

int play_tone(const Tone &t)
{
    SpeakerPlayRequest r{};
    // All other fields stay zero, so a tone competes with priority 0, without interrupt or lock
    // interval.
    r.kind = SPEAKER_KIND_PROMPT;
    if (update_audio_priority_param(&r) != 0)
        return 0;
    const uint32_t vol = g.mute_applied ? 0 : g.cfg_volume;
    spk::FileJob job{0, 0, t.path, 1, kCodecTone, t.rate, t.rate, vol, g.volume_type, 0};
    g.volume_type = 2;
    g.applied_volume = vol;
    spk::play_queue_file(job);
    return 0;
}

// Ids 0 to 9 are prompts chosen by language, 10 to 16 are tones: id 12 becomes k_tones[2], played
// at 32000 Hz. A missing or out-of-range id gives DS_ERR_UNSUPPORTED.
int play_audio_action(ds_request *, json_object *param)
{
    int64_t id = -1;
    if (!param || jso_obj_get_int(param, "id", &id) != 0 || id < 0 || id > 16)
        return DS_ERR_UNSUPPORTED;
    if (id >= 10)
        return play_tone(k_tones[id - 10]);
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_PROMPT;
    // Some table entries are empty. Id 0 in "other", for example, yields an empty path, which
    // handle_prompt treats as a stop, and the action still returns 0.
    snprintf(r.path, sizeof r.path, "%s", k_prompts[g.language == SPEAKER_LANG_EN ? 0 : 1][id]);
    speaker_play_request_handle(&r);
    return 0;
}

int play_g711_file(json_object *param)
{
    const char *file = param ? jso_obj_get_string_origin(param, "file_name") : nullptr;
    // At most 128 characters pass, leaving room for the terminator, so the copy into r.path below
    // cannot be cut short.
    if (!file || strlen(file) >= SPEAKER_PATH_SIZE)
        return -1;
    int64_t vol = 0;
    if (jso_obj_get_int(param, "volume", &vol) == 0) {
        if (vol < 0 || vol > 100) {
            SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]volume[%d] out of range, 0 to 100", static_cast<int>(vol));
            return 0;
        }
        SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]set volume %d", static_cast<int>(vol));
    } else {
        // Without a volume the request carries 0, for which handle_prompt uses the system volume.
        vol = 0;
    }
    SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]play audio file: %s", file);
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_PROMPT;
    r.volume = static_cast<uint16_t>(vol);
    snprintf(r.path, sizeof r.path, "%s", file);
    int ret = speaker_play_request_handle(&r);
    std::printf("%s\n", ret == 0 ? "play audio accepted" : "play audio refused");
    return ret;
}

const dms_cmd_entry k_cmds[] = {{"play_audio", play_g711_file}};
const dms_cmd_table k_cmd_tables[] = {{"speaker", k_cmds, 1}};
const dms_cmd_object k_cmd_object = {"speaker", k_cmd_tables, 1};

int speaker_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// ---- life cycle

void detach_all()
{
    msg_detach_handler(MSG_AUDIO_PLAY, speaker_play_handle);
    msg_detach_handler(MSG_SET_LANGUAGE, set_language_handle);
    msg_detach_handler(MSG_DMS_CMD, speaker_cmd_handler);
    msg_detach_handler(MSG_GPIO_IRQ_EVENT, lineout_gpio_irq_handle);
}

// Each failure returns before inited is set, which turns start and reload into no-ops. A failed
// action registration is only logged, since playing by message works without it.
int speaker_module_init()
{
    if (ds_register_action_ex("audio_config", "play_audio", play_audio_action, DS_ALLOW_DEFAULT) != 0)
        SPEAKER_LOG(LOG_LEVEL_WARN, "[SPEAKER]register play_audio failed");
    if (!read_gpio_cfg()) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]Error to init gpio param\n");
        return -1;
    }
    read_capability();
    read_settings();
    read_mic_rate();
    read_language();
    // Taken as already applied, because no output is open yet and the first job is built from
    // these values.
    g.mute_applied = g.mute_supported ? g.cfg_mute : 0;
    g.applied_volume = g.cfg_volume;
    g.stream_percent = 100;
    g.volume_type = 2;
    g.applied_gpio = GPIO_NONE;
    {
        std::lock_guard<std::mutex> l(g_prio_mu);
        speaker_priority_reset(&g_prio);
    }
    if (speaker_driver_load() != 0 || !(g.handle = speaker_handle_create())) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]Error to init speaker handle\n");
        return -1;
    }
    // The handle belongs to this module, so it is freed here when the play thread could not be
    // created.
    if (spk::play_init(g.handle) != 0) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]Error to init audio stream context\n");
        speaker_handle_free(g.handle);
        g.handle = nullptr;
        return -1;
    }
    msg_attach_handler(MSG_AUDIO_PLAY, speaker_play_handle);
    msg_attach_handler(MSG_SET_LANGUAGE, set_language_handle);
    msg_attach_handler(MSG_DMS_CMD, speaker_cmd_handler);
    if (g.lineout_gpio != GPIO_NONE) {
        g.lineout_level = read_lineout_level(g.lineout_gpio);
        uint32_t reg[2] = {0, g.lineout_gpio};
        msg_send(MSG_GPIO_IRQ_REGISTER, reg, sizeof reg);
        msg_attach_handler(MSG_GPIO_IRQ_EVENT, lineout_gpio_irq_handle);
    }
    // Must follow play_init, because the choice is handed to the play context, and the line-out
    // level, on which Auto depends.
    update_output_device_gpio();
    g.inited = true;
    return 0;
}

int speaker_module_start()
{
    if (!g.inited)
        return 0;
    apply_speaker_settings();
    read_mic_rate();
    return 0;
}

int speaker_module_reload(ds_change_notice *)
{
    if (g.inited)
        apply_speaker_settings();
    return 0;
}

// The order matters: handlers go first so that no new request reaches the play context, then
// play_deinit joins the thread, and only then can the handle the thread was using be freed.
int speaker_module_stop()
{
    detach_all();
    spk::play_deinit();
    if (g.handle) {
        speaker_handle_free(g.handle);
        g.handle = nullptr;
    }
    g.inited = false;
    return 0;
}

const ds_watch k_reload_watch[] = {{AUDIO_SPEAKER_PATH, DS_WATCH_RELOAD}};
const ds_module_desc k_speaker = {
    .name = "speaker",
    .init = speaker_module_init,
    .check = nullptr,
    .reload = speaker_module_reload,
    .start = speaker_module_start,
    .stop = speaker_module_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 1,
    .watches = k_reload_watch,
};

} // namespace

// ---- handlers

extern "C" int update_audio_priority_param(const SpeakerPlayRequest *r)
{
    if (!r)
        return -1;
    // Held across the whole decision, because the play thread may release the priority while the
    // event loop is asking for it.
    std::lock_guard<std::mutex> l(g_prio_mu);
    return speaker_priority_update(&g_prio, r->priority, r->interrupt, r->unlock, r->lock_interval, uptime());
}

extern "C" int recover_priority_handle(int force, uint32_t priority)
{
    std::lock_guard<std::mutex> l(g_prio_mu);
    return speaker_priority_release(&g_prio, force, priority, uptime()) < 0 ? -1 : 0;
}

// Common entry for bus messages, the "play_audio" action and the console command. It has to run on
// the event loop, as the handlers change g without a lock.
extern "C" int speaker_play_request_handle(const SpeakerPlayRequest *r)
{
    if (!r)
        return -1;
    switch (r->kind) {
    case SPEAKER_KIND_PROMPT: return handle_prompt(r);
    case SPEAKER_KIND_STREAM: return handle_stream(r);
    case SPEAKER_KIND_MUSIC: return handle_music(r);
    case SPEAKER_KIND_STOP_STREAM:
        // Prompts are let in again only after the stream has been told to end and its priority
        // released, so the next prompt finds both free.
        spk::play_stop_stream();
        recover_priority_handle(1, 0);
        spk::play_enable_prompts();
        return 0;
    case SPEAKER_KIND_STOP_MUSIC:
        // The release depends on the switch: if a prompt has already pre-empted the music, the
        // switch is off and the priority is the prompt's, so a late music stop must not give it
        // away.
        if (spk::play_music_enabled()) {
            spk::play_disable_music();
            recover_priority_handle(1, 0);
        }
        return 0;
    case SPEAKER_KIND_DISABLE_PROMPTS:
        if (spk::play_prompts_enabled()) {
            spk::play_disable_prompts();
            recover_priority_handle(1, 0);
        }
        return 0;
    case SPEAKER_KIND_STOP_PROMPT:
        spk::play_stop_prompt();
        recover_priority_handle(1, 0);
        return 0;
    default:
        return -1;
    }
}

extern "C" int speaker_play_handle(uint32_t, const void *data, uint32_t len)
{
    // The payload has one fixed size for every kind, so a shorter or longer message is refused
    // before decoding.
    if (!data || len != SPEAKER_PLAY_REQUEST_SIZE)
        return -1;
    auto r = std::make_unique<SpeakerPlayRequest>();
    if (speaker_play_request_decode(static_cast<const uint8_t *>(data), len, r.get()) != 0)
        return -1;
    return speaker_play_request_handle(r.get());
}

extern "C" int set_language_handle(uint32_t, const void *data, uint32_t len)
{
    // The message is a fixed 16-byte text field. It must hold a terminator before strcmp may run
    // on it, and only the exact, case-sensitive names "EN" and "other" are accepted.
    if (!data || len != kLanguageTextSize)
        return -1;
    const char *text = static_cast<const char *>(data);
    if (!memchr(text, '\0', len) || text[0] == '\0')
        return -1;
    uint32_t lang;
    if (strcmp(text, "EN") == 0)
        lang = SPEAKER_LANG_EN;
    else if (strcmp(text, "other") == 0)
        lang = SPEAKER_LANG_OTHER;
    else
        return -1;
    AudioLanguageInfo info{lang};
    ds_advanced_write(AUDIO_LANGUAGE_PATH, &info, sizeof info, DS_FLAG_SAVE);
    g.language = lang;
    SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]set language: %s", text);
    return 0;
}

extern "C" int lineout_gpio_irq_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 8)
        return -1;
    uint32_t level, gpio;
    // The payload is the level followed by the GPIO number. Copying the bytes avoids assuming that
    // the message buffer is aligned.
    memcpy(&level, data, 4);
    memcpy(&gpio, static_cast<const uint8_t *>(data) + 4, 4);
    if (gpio != g.lineout_gpio)
        return 0;
    SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]lineout gpio status changes from %d to %d", static_cast<int>(g.lineout_level),
                static_cast<int>(level));
    if (level != g.lineout_level) {
        // The level is recorded whatever the output type, so that a later change to Auto starts
        // from the current state of the line.
        g.lineout_level = level;
        if (g.output_type == SPEAKER_OUT_AUTO)
            update_output_device_gpio();
    }
    return 0;
}

extern "C" void speaker_set_uptime_source(uint32_t (*now)(void))
{
    std::lock_guard<std::mutex> l(g_prio_mu);
    g_now = now;
}

extern "C" int32_t speaker_current_priority(void)
{
    std::lock_guard<std::mutex> l(g_prio_mu);
    return g_prio.current;
}

extern "C" int speaker_output_gpio(void)
{
    return g.applied_gpio;
}

extern "C" uint32_t speaker_language(void)
{
    return g.language;
}

extern "C" int speaker_wait_idle(int ms)
{
    return spk::play_wait_idle(ms);
}

extern "C" void speaker_main(void)
{
    // The models are registered ahead of the module that reads them. As with the models, a failed
    // registration aborts the process.
    speaker_models_register();
    if (!ds_register_module("speaker", &k_speaker)) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
