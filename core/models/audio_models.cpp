// The microphone's capabilities and settings. The settings are checked
// against the capability on every write that asks for it; the speaker,
// speaker-algorithm and language sections of the same modules belong to the
// audio output.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"

namespace {

// ---- audio_capability

using AM = AudioDeviceMicrophone;
// Sixteen texts of up to 15 characters, each with a terminator: 16 * 16 = 256 bytes, the size
// given for encode_type and bitrate below.
const ds_array_extra k_arr_16_15 = MD_STR_ARRAY(16, 15);
// Eight texts of up to 7 characters plus terminator: 8 * 8 = 64 bytes, the size of sampling_rate.
// The microphone check walks the same eight slots, so its count has to follow a change here.
const ds_array_extra k_arr_8_7 = MD_STR_ARRAY(8, 7);
// Capabilities are kept as text, numbers included. A text of length n takes n + 1 bytes: channels
// starts at 576 with length 7 and ends where volume begins, at 584, and the one-character flags
// then follow every 2 bytes.
const ds_option_desc k_device_mic_opts[] = {
    MD_ARR(AM, encode_type, 0, 256, k_arr_16_15),
    MD_ARR(AM, bitrate, 256, 256, k_arr_16_15),
    MD_ARR(AM, sampling_rate, 512, 64, k_arr_8_7),
    MD_STR(AM, channels, 576, 7),
    MD_STR(AM, volume, 584, 1),
    MD_STR(AM, mute, 586, 1),
    MD_STR(AM, input_device_type, 588, 1),
    MD_STR(AM, noise_cancelling, 590, 1),
    MD_STR(AM, echo_cancelling, 592, 1),
    MD_STR(AM, half_duplex, 594, 1),
    MD_STR(AM, vad, 596, 1),
    MD_STR(AM, aec, 598, 1),
    MD_STR(AM, input_device_support_auto, 600, 1),
};
const ds_option_desc k_audio_cap_opts[] = {MD_STR(AudioCapability, quick_audio_play, 0, 1)};
const ds_option_desc k_quick_play_opts[] = {MD_STR(AudioQuickPlay, usrdefine_capability, 0, 7)};
const ds_segment_desc k_device_mic_seg[] = {
    MD_SEG("device_microphone", DS_LIMIT_RO, DS_ACCESS_ADMIN, AudioDeviceMicrophone, k_device_mic_opts)};
const ds_segment_desc k_audio_cap_seg[] = {
    MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ADMIN, AudioCapability, k_audio_cap_opts)};
const ds_segment_desc k_quick_play_seg[] = {
    MD_SEG("quick_audio_play", DS_LIMIT_RO, DS_ACCESS_ADMIN, AudioQuickPlay, k_quick_play_opts)};
const ds_section_desc k_device_mic_sec[] = {{"device_microphone", 1, k_device_mic_seg}};
const ds_section_desc k_audio_cap_sec[] = {{"capability", 1, k_audio_cap_seg}};
const ds_section_desc k_quick_play_sec[] = {{"quick_audio_play", 1, k_quick_play_seg}};
const ds_table_desc k_audio_cap_tables[] = {
    {"device_microphone", DS_ATTR_STATIC, 0, 0, 1, k_device_mic_sec},
    {"capability", DS_ATTR_STATIC, 0, 0, 1, k_audio_cap_sec},
    {"quick_audio_play", DS_ATTR_STATIC, 0, 0, 1, k_quick_play_sec},
};

// ---- audio_config

MD_NAMES(k_sampling_rate, "96", "88.2", "64", "48", "44.1", "32", "24", "22.05", "16", "12", "11.025", "8", "7.35");
MD_NAMES(k_input_device, "Auto", "LineIn", "MicIn");
// sampling_rate holds a position in k_sampling_rate, not a rate: 8 stands for "16" and 11 for "8".
// Reordering that list would change the meaning of stored values. encode_type has room for 16
// characters, one more than a capability entry, so a 16-character type cannot pass the check.
const ds_option_desc k_mic_opts[] = {
    MD_ENUM(AudioMicrophone, sampling_rate, 0, k_sampling_rate),
    MD_U8(AudioMicrophone, channels, 4),
    MD_STR(AudioMicrophone, encode_type, 5, 16),
    MD_SW(AudioMicrophone, mute, 24),
    MD_U8(AudioMicrophone, volume, 28),
    MD_ENUM(AudioMicrophone, input_device_type, 32, k_input_device),
    MD_SW(AudioMicrophone, noise_cancelling, 36),
    MD_U16(AudioMicrophone, bitrate, 40),
    MD_SW(AudioMicrophone, echo_cancelling, 44),
};
const ds_option_desc k_mic_algo_opts[] = {
    MD_SW(AudioMicrophoneAlgo, ns, 0),
    MD_SW(AudioMicrophoneAlgo, hs, 4),
    MD_SW(AudioMicrophoneAlgo, aec, 8),
    MD_SW(AudioMicrophoneAlgo, sys_aec, 12),
};
const ds_segment_desc k_mic_seg[] = {MD_SEG("microphone", DS_LIMIT_RW, DS_ACCESS_ROOT, AudioMicrophone, k_mic_opts)};
const ds_segment_desc k_mic_algo_seg[] = {
    MD_SEG("microphone_algo", DS_LIMIT_RO, DS_ACCESS_ADMIN, AudioMicrophoneAlgo, k_mic_algo_opts)};
const ds_section_desc k_mic_sec[] = {{"microphone", 1, k_mic_seg}};
const ds_section_desc k_mic_algo_sec[] = {{"microphone_algo", 1, k_mic_algo_seg}};
const ds_table_desc k_audio_config_tables[] = {
    {"microphone", DS_ATTR_CONFIG, 0, 0, 1, k_mic_sec},
    {"microphone_algo", DS_ATTR_STATIC, 0, 0, 1, k_mic_algo_sec},
};

// Only the writable microphone settings are watched. microphone_algo is a static table and has no
// check.
const ds_watch k_mic_watch[] = {{AUDIO_MICROPHONE_PATH, DS_WATCH_CHECK}};
const ds_module_desc k_audio_config = {
    .name = "audio_config",
    .init = nullptr,
    .check = audio_config_microphone_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_audio_config_tables),
    .tables = k_audio_config_tables,
    .watch_count = md::count(k_mic_watch),
    .watches = k_mic_watch,
};
const ds_module_desc k_audio_capability = MD_TABLES_ONLY("audio_capability", k_audio_cap_tables);

// Whether `text` equals, ignoring case, one of `n` entries of `width` bytes
// (each a terminated text; an empty entry is no entry).
bool in_list(const char *text, const char *entries, size_t n, size_t width)
{
    // The scan covers all n slots and does not stop at an empty one, so a list with gaps still
    // works.
    for (size_t i = 0; i < n; i++) {
        // The slots lie back to back: with a width of 8, entry 2 starts at byte 16.
        const char *e = entries + i * width;
        // The bound keeps the read inside the slot even when an entry fills it without a
        // terminator.
        size_t len = strnlen(e, width - 1);
        // Comparing lengths first makes this a whole match. Without it the entry "8" would accept
        // "88.2", since only len characters are compared. An empty text matches nothing, because
        // empty entries are skipped.
        if (len != 0 && len == std::strlen(text) && strncasecmp(e, text, len) == 0)
            return true;
    }
    return false;
}

} // namespace

extern "C" const char *audio_config_sampling_rate_name(uint32_t index)
{
    // There are 13 names, so 0 to 12 are valid and a larger index gives null, which the caller has
    // to test for.
    return index < k_sampling_rate.n ? k_sampling_rate_names[index] : nullptr;
}

// Checks a candidate before it is stored: 0 accepts it, anything else is the code of the first
// rule it breaks, in the order channels, volume, sampling rate, encode type. Only local copies are
// changed, never the candidate.
extern "C" int audio_config_microphone_check(ds_bin_area *cand)
{
    AudioMicrophone mic;
    // Nothing read from the candidate means there are no microphone settings to judge, so it is
    // accepted.
    if (ds_read_from_blob(cand, AUDIO_MICROPHONE_PATH, &mic, sizeof mic) == 0)
        return 0;
    AudioDeviceMicrophone cap;
    // Here 0 means that the read failed. Without the capability the settings cannot be judged, so
    // the write is refused, not let through.
    if (ds_read(AUDIO_MIC_CAPABILITY_PATH, &cap, sizeof cap) == 0) {
        MODELS_LOG(2, "[AUDIO]read microphone capability failed.");
        return DS_ERR_INTERNAL;
    }
    // atoi needs a terminated text, and a completely filled field would not have one.
    cap.channels[sizeof cap.channels - 1] = '\0';
    // The count has to equal the capability, which is not an upper limit: with "2", a setting of 1
    // is refused. A capability text that is empty or not a number converts to 0.
    if (mic.channels != std::atoi(cap.channels))
        return MODELS_ERR_MIC_CHANNELS;
    // The field is unsigned, so this one comparison limits it to 0 to 100.
    if (mic.volume > 100)
        return MODELS_ERR_MIC_VOLUME;
    const char *rate = audio_config_sampling_rate_name(mic.sampling_rate);
    // The null test must come first, because in_list takes the length of the text. Index 8 gives
    // "16", which passes only if one of the capability's eight slots holds "16".
    if (!rate || !in_list(rate, &cap.sampling_rate[0][0], 8, sizeof cap.sampling_rate[0]))
        return MODELS_ERR_MIC_SAMPLING_RATE;
    // Terminated for the same reason as above: in_list measures this text without a bound.
    mic.encode_type[sizeof mic.encode_type - 1] = '\0';
    if (!in_list(mic.encode_type, &cap.encode_type[0][0], 16, sizeof cap.encode_type[0]))
        return MODELS_ERR_MIC_ENCODE_TYPE;
    return 0;
}

extern "C" void audio_models_register(void)
{
    models_register_module("audio_capability", &k_audio_capability);
    models_register_module("audio_config", &k_audio_config);
}
