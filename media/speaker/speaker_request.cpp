// Field-by-field codec of the play request and the play state.
#include "media/speaker/speaker.h"

#include <string.h>

#include "platform/bytes.h"

namespace {

// Multi-byte fields are little-endian. The kind at byte 0 decides how the record is read: a stream
// keeps its rate, length and data at 20, 24 and 28, while the path of the other kinds starts at
// byte 19 and runs over those same bytes.
constexpr size_t kOffKind = 0, kOffPriority = 4, kOffVolume = 8, kOffInterrupt = 10, kOffResume = 12;
constexpr size_t kOffByte16 = 16, kOffByte17 = 17, kOffFlag = 18, kOffPath = 19;
constexpr size_t kOffRate = 20, kOffLength = 24, kOffData = 28;
constexpr size_t kStatePathField = 132, kOffStateState = 132, kOffStatePosition = 136;

static_assert(kOffPath + SPEAKER_PATH_SIZE <= SPEAKER_PLAY_REQUEST_SIZE, "path field");
static_assert(kOffData + SPEAKER_STREAM_BLOCK_MAX == SPEAKER_PLAY_REQUEST_SIZE, "data field");

// The search is bounded by the field, so a strlen made after this check cannot run past it.
bool terminated(const char *s, size_t n)
{
    return memchr(s, '\0', n) != nullptr;
}

} // namespace

extern "C" int speaker_play_request_encode(const SpeakerPlayRequest *req, uint8_t out[SPEAKER_PLAY_REQUEST_SIZE])
{
    if (!req || !out)
        return -1;
    const bool stream = req->kind == SPEAKER_KIND_STREAM;
    // A stream is judged by its length alone and its path is not looked at; a block of exactly
    // SPEAKER_STREAM_BLOCK_MAX bytes still passes.
    if (stream ? req->length > SPEAKER_STREAM_BLOCK_MAX : !terminated(req->path, sizeof req->path))
        return -1;
    // Zeroing supplies the path's terminator, since strlen bytes are copied without it: "/a" fills
    // bytes 19 and 20 and byte 21 stays zero.
    memset(out, 0, SPEAKER_PLAY_REQUEST_SIZE);
    put_le32(out + kOffKind, req->kind);
    put_le32(out + kOffPriority, req->priority);
    put_le16(out + kOffVolume, req->volume);
    out[kOffInterrupt] = req->interrupt;
    put_le32(out + kOffResume, req->resume_offset);
    out[kOffFlag] = req->flag;
    if (stream) {
        out[kOffByte16] = req->talk_volume_type;
        out[kOffByte17] = req->codec;
        put_le32(out + kOffRate, req->rate);
        put_le32(out + kOffLength, req->length);
        memcpy(out + kOffData, req->data, req->length);
    } else {
        out[kOffByte16] = req->unlock;
        out[kOffByte17] = req->lock_interval;
        memcpy(out + kOffPath, req->path, strlen(req->path));
    }
    return 0;
}

extern "C" int speaker_play_request_decode(const uint8_t *data, size_t len, SpeakerPlayRequest *out)
{
    if (!out)
        return -1;
    // Cleared before the checks, so a refused record leaves the caller with zeros. Decoding then
    // goes into a local copy, which reaches the caller after the last check.
    memset(out, 0, sizeof *out);
    if (!data || len != SPEAKER_PLAY_REQUEST_SIZE)
        return -1;
    SpeakerPlayRequest r{};
    r.kind = get_le32(data + kOffKind);
    r.priority = get_le32(data + kOffPriority);
    r.volume = get_le16(data + kOffVolume);
    r.interrupt = data[kOffInterrupt];
    r.resume_offset = get_le32(data + kOffResume);
    // The byte is stored under both names; the kind tells the reader which one applies.
    r.unlock = r.talk_volume_type = data[kOffByte16];
    r.lock_interval = r.codec = data[kOffByte17];
    r.flag = data[kOffFlag];
    if (r.kind == SPEAKER_KIND_STREAM) {
        r.rate = get_le32(data + kOffRate);
        r.length = get_le32(data + kOffLength);
        if (r.length > SPEAKER_STREAM_BLOCK_MAX)
            return -1;
        memcpy(r.data, data + kOffData, r.length);
    } else if (r.kind == SPEAKER_KIND_PROMPT || r.kind == SPEAKER_KIND_MUSIC) {
        // A kind that is neither stream, prompt nor music is still accepted, with path and data
        // left zero.
        const char *p = reinterpret_cast<const char *>(data + kOffPath);
        if (!terminated(p, SPEAKER_PATH_SIZE))
            return -1;
        memcpy(r.path, p, strlen(p) + 1);
    }
    *out = r;
    return 0;
}

extern "C" int speaker_play_state_encode(const SpeakerPlayState *st, uint8_t out[SPEAKER_PLAY_STATE_SIZE])
{
    if (!st || !out || !terminated(st->path, sizeof st->path))
        return -1;
    memset(out, 0, SPEAKER_PLAY_STATE_SIZE);
    memcpy(out, st->path, strlen(st->path));
    put_le32(out + kOffStateState, st->state);
    put_le32(out + kOffStatePosition, st->position);
    return 0;
}

extern "C" int speaker_play_state_decode(const uint8_t *data, size_t len, SpeakerPlayState *out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    if (!data || len != SPEAKER_PLAY_STATE_SIZE)
        return -1;
    const char *p = reinterpret_cast<const char *>(data);
    size_t n = strnlen(p, kStatePathField);
    // The length must stay below SPEAKER_PATH_SIZE, so that the zeroed byte after the copied text
    // ends it.
    if (n >= SPEAKER_PATH_SIZE)
        return -1;
    memcpy(out->path, p, n);
    out->state = get_le32(data + kOffStateState);
    out->position = get_le32(data + kOffStatePosition);
    return 0;
}
