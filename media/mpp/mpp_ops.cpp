// The one operations table of MPP.
#include "media/mpp/mpp_internal.h"

namespace {

// Publishes one constant table of MPP operations. Its slots point at functions defined elsewhere
// in MPP, except the last, which points at this no-op returning success.
int mpp_op_nop(void)
{
    return 0;
}

const MppOps k_mpp_ops = {
    .sys_init = mpp_sys_init,
    .sys_exit = mpp_sys_exit,
    .mpp_video_stream_init = mpp_video_stream_init,
    .mpp_video_stream_start = mpp_video_stream_start,
    .mpp_video_stream_stop = mpp_video_stream_stop,
    .mpp_video_stream_exit = mpp_video_stream_exit,
    .mpp_video_requestIDR = mpp_video_requestIDR,
    .mpp_video_stream_reconfig = mpp_video_stream_reconfig,
    .mpp_video_set_callback = mpp_video_set_callback,
    .mpp_video_unset_callback = mpp_video_unset_callback,
    .mpp_audio_stream_init = mpp_audio_stream_init,
    .mpp_audio_stream_start = mpp_audio_stream_start,
    .mpp_audio_stream_stop = mpp_audio_stream_stop,
    .mpp_audio_stream_exit = mpp_audio_stream_exit,
    .mpp_audio_set_attr = mpp_audio_set_attr,
    .mpp_audio_set_callback = mpp_audio_set_callback,
    .mpp_audio_unset_callback = mpp_audio_unset_callback,
    .mpp_audioin_device_update = mpp_audioin_device_update,
    .mpp_op_nop = mpp_op_nop,
};

// Stops the build when a slot is added or removed without changing MPP_OPS_SLOTS.
static_assert(sizeof(MppOps) == MPP_OPS_SLOTS * sizeof(void (*)(void)), "one pointer per slot");

} // namespace

// The table has static storage, so the pointer stays valid for the life of the process and is not
// freed. A null out gives -1.
extern "C" int mpp_get_ops(const MppOps **out)
{
    if (!out)
        return -1;
    *out = &k_mpp_ops;
    return 0;
}
