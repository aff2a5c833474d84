// The device states audio input and output share: public attributes set
// only while the device is disabled, enable after init and attributes,
// disable refused while a channel runs. `Dev` is AiDev or AoDev (mu,
// attr_set, attr, enabled, chn_enabled); `module` picks the error codes.
#pragma once

#include "platform/mi/mi_internal.h"

namespace mi {

inline uint32_t channels(const mi_audio_pub_attr_t &a)
{
    return a.sound_mode == MI_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
}

template <class Dev>
int audio_set_pub_attr(Dev &d, const mi_audio_pub_attr_t &attr, uint32_t module)
{
    std::lock_guard<std::mutex> l(d.mu);
    if (d.enabled)
        return MI_ERR(module, MI_E_NOT_PERM);
    d.attr = attr;
    d.attr_set = true;
    return 0;
}

template <class Dev>
int audio_get_pub_attr(Dev &d, mi_audio_pub_attr_t *attr, uint32_t module)
{
    std::lock_guard<std::mutex> l(d.mu);
    if (!d.attr_set)
        return MI_ERR(module, MI_E_NOT_INIT);
    *attr = d.attr;
    return 0;
}

template <class Dev>
int audio_enable(Dev &d, uint32_t module)
{
    bool inited;
    {
        std::lock_guard<std::mutex> l(g_mu);
        inited = sys().inited;
    }
    std::lock_guard<std::mutex> l(d.mu);
    if (!inited || !d.attr_set)
        return MI_ERR(module, MI_E_NOT_INIT);
    d.enabled = true;
    return 0;
}

template <class Dev>
int audio_disable(Dev &d, uint32_t module)
{
    std::lock_guard<std::mutex> l(d.mu);
    if (d.chn_enabled)
        return MI_ERR(module, MI_E_BUSY);
    d.enabled = false;
    return 0;
}

} // namespace mi
