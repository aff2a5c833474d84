// Inside the voice library: the cloud voice list and the download side.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "media/speaker/speaker_log.h"

#define AUDIO_LIB_LOG(level, ...) SPEAKER_LOG(level, __VA_ARGS__)
#define AUDIO_LIB_PUSH(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace alib {

struct CloudItem {
    std::string id;      // digits only
    std::string file;    // device path of the downloaded file
    std::string url;     // download URL from the location list
    uint32_t state = 0;  // CLOUD_AUDIO_*
    uint32_t failures = 0;
};

// The list and the voice server's settings, under one recursive mutex
// (nested locking by one thread is fine).
struct Library {
    std::recursive_mutex mu;
    std::list<CloudItem> items;
    std::string token;     // never logged
    std::string host;
    uint32_t port = 0;
    bool token_valid = false;
};
Library &lib();

CloudItem *find_item(const std::string &id);
// Adds a voice in state 0 unless listed. 0, -1 for an invalid id.
int add_item_to_cloud_audio_list(const std::string &id);
// Removes every item of `id` and unlinks its file.
void delete_item_from_cloud_audio_list(const std::string &id);
std::string cloud_file_path(const std::string &id);

// Download side (voice_download.cpp).
int init_audio_lib_download(void);
void deinit_audio_lib_download(void);
// Asks for locations (any thread).
void enable_audio_lib_get_locations_thread(void);
// Wakes the download thread (any thread).
void audio_lib_download_run(void);

} // namespace alib
