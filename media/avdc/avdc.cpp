// The stream handles: a thin adapter from each handle method to one slot of
// MppOps with the handle's stream id. Nothing is logged here; the capture
// layer logs its own failures.
#include "media/avdc/avdc.h"

#include <stdlib.h>

#include <atomic>

#include "media/avdm/avdm.h"
#include "media/mpp/mpp.h"

namespace {

// The only state of the layer: the table, present between avdc_load and a
// successful avdc_unload. Read by the handle methods on any thread.
std::atomic<const MppOps *> g_ops{nullptr};
// Swapped by avdc_set_ops_source; avdc_load calls it only while g_ops is null.
std::atomic<int (*)(const MppOps **)> g_get_ops{mpp_get_ops};

// Folds every non-zero slot result, positive ones included, into -1, so callers see just 0 or -1.
int result(int r)
{
    return r == 0 ? 0 : -1;
}

const MppOps *table()
{
    return g_ops.load();
}

const AvdcVideoAttr *vattr(const void *a)
{
    return static_cast<const AvdcVideoAttr *>(a);
}

const AvdcAudioAttr *aattr(const void *a)
{
    return static_cast<const AvdcAudioAttr *>(a);
}

// The methods, in slot order.

int video_init(AvdcHandler *h, const void *a1, const void *)
{
    // Pattern of the methods below: the table is read once into a local, so the null tests and the
    // call use the same one even if avdc_unload clears g_ops on another thread meanwhile. The
    // handle is tested before its stream_id is read, and an empty slot counts as failure.
    const MppOps *o = table();
    if (!h || !o || !o->mpp_video_stream_init)
        return -1;
    return result(o->mpp_video_stream_init(h->stream_id, vattr(a1)));
}

int video_start(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_video_stream_start)
        return -1;
    return result(o->mpp_video_stream_start(h->stream_id));
}

int video_stop(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_video_stream_stop)
        return -1;
    return result(o->mpp_video_stream_stop(h->stream_id));
}

int video_exit(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_video_stream_exit)
        return -1;
    return result(o->mpp_video_stream_exit(h->stream_id));
}

int video_request_idr(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_video_requestIDR)
        return -1;
    return result(o->mpp_video_requestIDR(h->stream_id));
}

int video_reconfig(AvdcHandler *h, const void *a1, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_video_stream_reconfig)
        return -1;
    return result(o->mpp_video_stream_reconfig(h->stream_id, vattr(a1)));
}

// The untyped method signature carries the function as a1 and the user argument as a2; the casts
// only restore what avdc_video_handler_create put in, so a1 must be an AvdcVideoCallback.
int video_set_callback(AvdcHandler *h, const void *a1, const void *a2)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_video_set_callback)
        return -1;
    // Raised before the slot runs, whatever it returns, so unset_callback is accepted afterwards
    // even if the slot failed.
    h->callback_set = 1;
    return result(o->mpp_video_set_callback(h->stream_id, reinterpret_cast<AvdcVideoCallback>(const_cast<void *>(a1)),
                                            const_cast<void *>(a2)));
}

int audio_init(AvdcHandler *h, const void *a1, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_audio_stream_init)
        return -1;
    return result(o->mpp_audio_stream_init(h->stream_id, aattr(a1)));
}

int audio_start(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_audio_stream_start)
        return -1;
    return result(o->mpp_audio_stream_start(h->stream_id));
}

int audio_stop(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_audio_stream_stop)
        return -1;
    return result(o->mpp_audio_stream_stop(h->stream_id));
}

int audio_exit(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_audio_stream_exit)
        return -1;
    return result(o->mpp_audio_stream_exit(h->stream_id));
}

int audio_set_attr(AvdcHandler *h, const void *a1, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_audio_set_attr)
        return -1;
    return result(o->mpp_audio_set_attr(h->stream_id, aattr(a1)));
}

int audio_set_callback(AvdcHandler *h, const void *a1, const void *a2)
{
    const MppOps *o = table();
    if (!h || !o || !o->mpp_audio_set_callback)
        return -1;
    h->callback_set = 1;
    return result(o->mpp_audio_set_callback(h->stream_id, reinterpret_cast<AvdcAudioCallback>(const_cast<void *>(a1)),
                                            const_cast<void *>(a2)));
}

// Serves both kinds, which is why it picks the slot by h->kind. Without a callback set it returns
// -1, so a second call in a row fails; an unknown kind fails as well.
int unset_callback(AvdcHandler *h, const void *, const void *)
{
    const MppOps *o = table();
    if (!h || !o || !h->callback_set || (h->kind != AVDC_KIND_VIDEO && h->kind != AVDC_KIND_AUDIO))
        return -1;
    int (*slot)(uint32_t) = h->kind == AVDC_KIND_VIDEO ? o->mpp_video_unset_callback : o->mpp_audio_unset_callback;
    // Leaves callback_set at 1, so the call can be repeated.
    if (!slot)
        return -1;
    h->callback_set = 0;
    return result(slot(h->stream_id));
}

// One table for video and audio handles alike. Except for unset_callback the methods do not look
// at kind, so an audio method called on a video handle would send its stream id to the audio slot.
const AvdcHandlerOps k_handler_ops = {
    .avdc_video_init = video_init,
    .avdc_video_start = video_start,
    .avdc_video_stop = video_stop,
    .avdc_video_exit = video_exit,
    .avdc_video_request_idr = video_request_idr,
    .avdc_video_reconfig = video_reconfig,
    .avdc_video_set_callback = video_set_callback,
    .avdc_audio_init = audio_init,
    .avdc_audio_start = audio_start,
    .avdc_audio_stop = audio_stop,
    .avdc_audio_exit = audio_exit,
    .avdc_audio_set_attr = audio_set_attr,
    .avdc_audio_set_callback = audio_set_callback,
    .avdc_unset_callback = unset_callback,
};

// Breaks the build when a method is added or removed without changing AVDC_HANDLER_METHODS.
static_assert(sizeof(AvdcHandlerOps) == AVDC_HANDLER_METHODS * sizeof(AvdcMethod), "14 methods");

// Zeroed memory means callback_set starts at 0. The caller owns the record and gives it back with
// avdc_handler_free.
AvdcHandler *new_handler(uint32_t kind, uint32_t attr0, uint32_t id)
{
    auto *h = static_cast<AvdcHandler *>(calloc(1, sizeof(AvdcHandler)));
    if (!h)
        return nullptr;
    h->kind = kind;
    h->attr0 = attr0;
    h->stream_id = id;
    h->ops = &k_handler_ops;
    return h;
}

// The stream buffers' sources are stream handles.

void *src_video_create(const AvdcVideoAttr *a)
{
    return avdc_video_handler_create(a);
}
void *src_audio_create(const AvdcAudioAttr *a)
{
    return avdc_audio_handler_create(a);
}
// The source table passes handles as void *; the cast is valid only for pointers that
// src_video_create or src_audio_create returned.
AvdcHandler *H(void *h)
{
    return static_cast<AvdcHandler *>(h);
}
int src_video_start(void *h)
{
    return avdc_video_start(H(h));
}
int src_video_stop(void *h)
{
    return avdc_video_stop(H(h));
}
int src_video_exit(void *h)
{
    return avdc_video_exit(H(h));
}
int src_video_reconfig(void *h, const AvdcVideoAttr *a)
{
    return avdc_video_reconfig(H(h), a);
}
int src_video_request_idr(void *h)
{
    return avdc_video_request_idr(H(h));
}
int src_audio_start(void *h)
{
    return avdc_audio_start(H(h));
}
int src_audio_stop(void *h)
{
    return avdc_audio_stop(H(h));
}
int src_audio_exit(void *h)
{
    return avdc_audio_exit(H(h));
}
int src_audio_set_attr(void *h, const AvdcAudioAttr *a)
{
    return avdc_audio_set_attr(H(h), a);
}
int src_free(void *h)
{
    return avdc_handler_free(H(h));
}

// Handed to avdm by avdc_load. Each stream call goes through the handle's method table and so ends
// in the same MppOps slots as a direct call.
const AvdmSourceOps k_avdm_source = {
    .video_create = src_video_create,
    .audio_create = src_audio_create,
    .video_start = src_video_start,
    .video_stop = src_video_stop,
    .video_exit = src_video_exit,
    .video_reconfig = src_video_reconfig,
    .video_request_idr = src_video_request_idr,
    .audio_start = src_audio_start,
    .audio_stop = src_audio_stop,
    .audio_exit = src_audio_exit,
    .audio_set_attr = src_audio_set_attr,
    .handler_free = src_free,
};

} // namespace

extern "C" AvdcHandler *avdc_video_handler_create(const AvdcVideoAttr *attr)
{
    // Ids 0 to 15 are accepted. The callback is required up front because it is installed as part
    // of creation.
    if (!attr || attr->stream_id > 15 || !attr->callback)
        return nullptr;
    AvdcHandler *h = new_handler(AVDC_KIND_VIDEO, attr->chn, attr->stream_id);
    if (!h)
        return nullptr;
    // Init comes first, and its failure skips the callback. Both need the loaded table, so
    // creating a handle before avdc_load gives null here.
    if (h->ops->avdc_video_init(h, attr, nullptr) != 0 ||
        h->ops->avdc_video_set_callback(h, reinterpret_cast<const void *>(attr->callback), attr->user) != 0) {
        free(h);
        return nullptr;
    }
    return h;
}

extern "C" AvdcHandler *avdc_audio_handler_create(const AvdcAudioAttr *attr)
{
    if (!attr || !attr->callback)
        return nullptr;
    AvdcHandler *h = new_handler(AVDC_KIND_AUDIO, attr->chn, attr->stream_id);
    if (!h)
        return nullptr;
    // The same order as for video; the record is freed on either failure, so the caller has no
    // handle to release.
    if (h->ops->avdc_audio_init(h, attr, nullptr) != 0 ||
        h->ops->avdc_audio_set_callback(h, reinterpret_cast<const void *>(attr->callback), attr->user) != 0) {
        free(h);
        return nullptr;
    }
    return h;
}

extern "C" int avdc_handler_free(AvdcHandler *h)
{
    free(h);
    return 0;
}

extern "C" int avdc_load(void)
{
    // The fetch happens only while no table is held, but sys_init below runs at every call. After
    // a failed fetch the next call tries again.
    if (!g_ops.load()) {
        const MppOps *o = nullptr;
        if (g_get_ops.load()(&o) == 0)
            g_ops = o;
    }
    const MppOps *o = g_ops.load();
    if (!o || !o->sys_init)
        return -1;
    // Installed before sys_init runs, and left in place if that fails.
    avdm_set_source_ops(&k_avdm_source);
    return o->sys_init();
}

// Once the table is dropped, handle methods return -1 without reaching the capture layer, so
// streams must be stopped and exited before this call. Handles stay allocated and reach the slots
// again after a new avdc_load.
extern "C" int avdc_unload(void)
{
    const MppOps *o = g_ops.load();
    if (!o || !o->sys_exit)
        return -1;
    // Only -1 counts as failure: a sys_exit result of 3 still drops the table and gives 0.
    if (o->sys_exit() == -1)
        return -1;
    g_ops = nullptr;
    return 0;
}

// Dropping the held table makes the next avdc_load fetch from the new source; otherwise it would
// keep the old one. No sys_exit is run for the dropped table.
extern "C" void avdc_set_ops_source(int (*get_ops)(const MppOps **))
{
    g_get_ops = get_ops ? get_ops : mpp_get_ops;
    g_ops = nullptr;
}

// ---- typed shorthands ----

extern "C" int avdc_video_start(AvdcHandler *h)
{
    // The two spare arguments are null because this method ignores them. The shorthands return -1
    // for a null handle or one without a method table.
    return h && h->ops ? h->ops->avdc_video_start(h, nullptr, nullptr) : -1;
}
extern "C" int avdc_video_stop(AvdcHandler *h)
{
    return h && h->ops ? h->ops->avdc_video_stop(h, nullptr, nullptr) : -1;
}
extern "C" int avdc_video_exit(AvdcHandler *h)
{
    return h && h->ops ? h->ops->avdc_video_exit(h, nullptr, nullptr) : -1;
}
extern "C" int avdc_video_request_idr(AvdcHandler *h)
{
    return h && h->ops ? h->ops->avdc_video_request_idr(h, nullptr, nullptr) : -1;
}
extern "C" int avdc_video_reconfig(AvdcHandler *h, const AvdcVideoAttr *a)
{
    // The attributes travel untyped as argument 1, and video_reconfig casts them back.
    return h && h->ops ? h->ops->avdc_video_reconfig(h, a, nullptr) : -1;
}
extern "C" int avdc_audio_start(AvdcHandler *h)
{
    return h && h->ops ? h->ops->avdc_audio_start(h, nullptr, nullptr) : -1;
}
extern "C" int avdc_audio_stop(AvdcHandler *h)
{
    return h && h->ops ? h->ops->avdc_audio_stop(h, nullptr, nullptr) : -1;
}
extern "C" int avdc_audio_exit(AvdcHandler *h)
{
    return h && h->ops ? h->ops->avdc_audio_exit(h, nullptr, nullptr) : -1;
}
extern "C" int avdc_audio_set_attr(AvdcHandler *h, const AvdcAudioAttr *a)
{
    return h && h->ops ? h->ops->avdc_audio_set_attr(h, a, nullptr) : -1;
}
extern "C" int avdc_unset_callback(AvdcHandler *h)
{
    return h && h->ops ? h->ops->avdc_unset_callback(h, nullptr, nullptr) : -1;
}
