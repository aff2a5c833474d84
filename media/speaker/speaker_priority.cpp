/*
 * Decides who may use the speaker from a small state record that the caller locks. An accepted
 * request stores its priority, time and lock interval; later requests are measured against these
 * until a release or a timeout frees the speaker. The clock is passed in, so the same inputs give
 * the same decision.
 */
#include "media/speaker/speaker_priority.h"

#include "media/speaker/speaker.h"
#include "media/speaker/speaker_log.h"

extern "C" void speaker_priority_reset(SpeakerPriorityState *s)
{
    s->current = -1;
    s->last_time = 0;
    s->lock_interval = 0;
}

extern "C" int speaker_priority_class(uint32_t priority)
{
    return static_cast<int8_t>(static_cast<uint8_t>(priority >> 8));
}

extern "C" int speaker_priority_update(SpeakerPriorityState *s, uint32_t p, uint8_t interrupt, uint8_t unlock,
                                       uint8_t lock_interval, uint32_t now)
{
    if (p > SPEAKER_PRIORITY_MAX && p != SPEAKER_PRIORITY_LOWEST)
        return -1;
    const uint32_t c = static_cast<uint32_t>(s->current);
    bool accept = false;
    // Only the class counts here: 0x300 beats 0x200, but 0x201 does not.
    if (s->current == -1 || speaker_priority_class(p) > speaker_priority_class(c)) {
        SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]msg_priority bigger.");
        s->current = static_cast<int32_t>(p);
        accept = true;
    } else if (p == c && interrupt) {
        SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]msg interrupt.");
        s->current = static_cast<int32_t>(p);
        accept = true;
    } else if (s->lock_interval == 0) {
        // Without a lock interval the holder never times out, so equal or lower requests wait for
        // a release.
        accept = false;
    } else if (now - s->last_time > s->lock_interval) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]last_speaker_msg timeout.");
        s->last_time = 0;
        s->lock_interval = 0;
        s->current = static_cast<int32_t>(p);
        accept = true;
    } else if (p == c && unlock) {
        SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]same priority.");
        accept = true;
    }
    if (!accept)
        return -1;
    s->last_time = now;
    s->lock_interval = lock_interval;
    if (lock_interval != 0)
        SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]lock : %d,interval: %d.", unlock, lock_interval);
    return 0;
}

extern "C" int speaker_priority_release(SpeakerPriorityState *s, int force, uint32_t priority, uint32_t now)
{
    if (force != 0 && force != 1)
        return -1;
    SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]force:%d, priority:%d", force, static_cast<int>(priority));
    SPEAKER_LOG(LOG_LEVEL_INFO,
                "[SPEAKER]\n------audio_priority_param------\n  ptr_priority:%d\n  last_speaker_msg_time:%ld\n"
                "  lock_priority_interval:%d\n-------------------------------------\n",
                s->current, static_cast<long>(s->last_time), s->lock_interval);
    if (force == 1 ||
        (static_cast<uint32_t>(s->current) == priority && s->current != -1 && now - s->last_time >= s->lock_interval)) {
        s->current = -1;
        s->last_time = 0;
        s->lock_interval = 0;
        SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]recover_priority_handle.");
        return 1;
    }
    return 0;
}
