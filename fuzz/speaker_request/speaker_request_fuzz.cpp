// Payloads of the speaker's play request and play state as any process on
// the bus may send them: decoded, and what decodes encodes back to the same
// fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/speaker/speaker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SpeakerPlayRequest r;
    if (speaker_play_request_decode(data, size, &r) == 0) {
        std::vector<uint8_t> again(SPEAKER_PLAY_REQUEST_SIZE);
        if (speaker_play_request_encode(&r, again.data()) != 0)
            std::abort();
        SpeakerPlayRequest r2;
        if (speaker_play_request_decode(again.data(), again.size(), &r2) != 0 || r2.kind != r.kind ||
            r2.length != r.length || std::strcmp(r2.path, r.path) != 0)
            std::abort();
    }
    SpeakerPlayState st;
    if (speaker_play_state_decode(data, size, &st) == 0 && std::strlen(st.path) >= SPEAKER_PATH_SIZE)
        std::abort();
    return 0;
}
