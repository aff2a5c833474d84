// What a voice server sends: answer heads, the location list, download
// URLs, and voice ids as other modules pass them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/voice/voice_http.h"

// Runs the same bytes through each parser in turn and aborts when a result that was reported as
// good breaks its own bounds or fails the matching validity check. Rejected input is a normal
// outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    VoiceHttpHead h;
    if (voice_http_parse_head(text, size, &h) == VOICE_HTTP_OK && (h.head_len > size || h.head_len < 4))
        std::abort();
    std::vector<VoiceLocation> locs(8);
    size_t n = 0;
    int ec = 0;
    voice_locations_parse(text, size, locs.data(), locs.size(), &n, &ec);
    // An empty URL is allowed in an entry, but the file id must be valid in each one.
    for (size_t i = 0; i < n; i++)
        if (!audio_lib_id_valid(locs[i].file_id) || (locs[i].url[0] && !voice_url_valid(locs[i].url)))
            std::abort();
    std::string s(text, size);
    // Cuts the copy at its first NUL, as the callees see it.
    s = s.c_str();
    char host[128];
    if (voice_url_host(s.c_str(), host, sizeof host) == 0 && (std::strlen(host) == 0 || std::strchr(host, '/')))
        std::abort();
    if (audio_lib_id_valid(s.c_str()) && audio_lib_id_type(s.c_str()) < 0)
        std::abort();
    return 0;
}
