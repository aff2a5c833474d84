// Console object "avdm" (message 36): what the buffers hold, pinning them for
// a test, and the aging switch. Runs on the event loop; prints to standard
// output, which the console sends back to the tool that asked.
#include <cinttypes>
#include <cstdio>

#include "media/avdm/avdm_internal.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"

namespace {

using namespace avdm;

// The decimal parameter `key`, or false (after "params error!") when missing.
bool param_int(json_object *param, const char *key, int64_t *out)
{
    if (!param || jso_obj_get_int(param, key, out) != 0) {
        std::puts("params error!");
        return false;
    }
    return true;
}

void print_block(const AvdmBlockNode *b)
{
    char line[192];
    avdm_format_block_line(b, line, sizeof line);
    std::fputs(line, stdout);
}

// Runs `fn` on a context that has a ring, under its buffer lock for reading.
template <typename F> void with_ring(int64_t index, F fn)
{
    // An index out of range or an empty slot runs nothing and prints nothing; the command still
    // returns 0.
    if (index < 0 || index >= AVDM_TYPE_COUNT)
        return;
    // Held during the whole call, so avdm_destroy_context cannot free the context under fn. The
    // slots lock is taken before the buffer lock; keep that order to avoid a deadlock.
    std::shared_lock<std::shared_mutex> slots(avdm_slots_lock());
    AvdmContext *ctx = avdm_slot(static_cast<int>(index));
    if (!ctx)
        return;
    std::shared_lock<std::shared_mutex> l(ctx->buf_lock);
    // The ring is not tested here. A stopped context can still be in its slot, so fn must cope
    // with a null ring.
    fn(ctx);
}

int cmd_show_stream(json_object *param)
{
    int64_t idx;
    if (!param_int(param, "stream_type", &idx))
        return -1;
    with_ring(idx, [](AvdmContext *ctx) {
        std::printf("\n******* avdm(%u) stream info ********\n", ctx->type);
        std::printf(" state: %u\n", ctx->state.load());
        std::printf(" buf_size: %u KB\n", ctx->buf_size / 1024);
        std::printf(" gop_maxsize: %u KB\n", ctx->gop_maxsize / 1024);
        std::printf(" ---- stream list ----\n");
        int n = 0;
        if (const AvdmRing *r = ctx->ring) {
            // The block being written is printed first and skipped in the walk below. With blocks
            // C, B, A from newest to oldest and C current, the output is C, B, A and the count 3.
            print_block(r->cur_block);
            const AvdmBlockNode *b = r->newest_block;
            // The limit of node_count steps ends the walk even if the older links lead round in a
            // circle.
            for (uint32_t i = 0; b && i < r->node_count; i++, b = b->older) {
                if (b != r->cur_block)
                    print_block(b);
                n++;
            }
        }
        std::printf(" *** avdm(%u) total gop nums(%d) ***\n", ctx->type, n);
    });
    return 0;
}

int cmd_lock_stream(json_object *param)
{
    int64_t idx;
    if (!param_int(param, "stream_type", &idx))
        return -1;
    with_ring(idx, [](AvdmContext *ctx) {
        AvdmRing *r = ctx->ring;
        if (!r)
            return;
        // The buffer lock is held only for reading, so other readers may change the same counts at
        // this moment; each count therefore has its own mutex. The first is released before the
        // second is taken.
        auto pin = [ctx](AvdmBlockNode *b) {
            {
                std::lock_guard<std::mutex> l(ctx->unit_ref_lock);
                b->unit_ref++;
            }
            std::lock_guard<std::mutex> l(ctx->block_ref_lock);
            b->data_ref++;
        };
        // Pinned once here and left out of the walk, so each block gains one reference per
        // command. No command of this object takes the references back, and repeating the command
        // adds more.
        pin(r->cur_block);
        AvdmBlockNode *b = r->newest_block;
        for (uint32_t i = 0; b && i < r->node_count; i++, b = b->older)
            if (b != r->cur_block)
                pin(b);
    });
    return 0;
}

int cmd_show_stream_seq(json_object *param)
{
    int64_t idx;
    if (!param_int(param, "stream_type", &idx))
        return -1;
    with_ring(idx, [](AvdmContext *ctx) {
        std::printf("#####     block print     #####\n");
        const AvdmRing *r = ctx->ring;
        const AvdmBlockNode *b = r ? r->newest_block : nullptr;
        if (!b)
            return;
        std::printf("type %u, seq: %d", ctx->type, b->seq);
        b = b->older;
        // Starts at 1 because the newest block is already printed. Three blocks come out newest
        // first, for instance as "seq: 7->6->5".
        for (uint32_t i = 1; b && i < r->node_count; i++, b = b->older)
            std::printf("->%d", b->seq);
        std::printf("\n");
    });
    return 0;
}

int cmd_set_aging_enabled(json_object *param)
{
    int64_t v;
    if (!param_int(param, "aging_enabled", &v))
        return -1;
    // One switch for all buffers, initially 1. The number is stored as given, without a range
    // check.
    avdm_aging_switch().store(static_cast<int>(v));
    return 0;
}

const dms_cmd_entry k_avdm_cmds[] = {
    {"show_stream", cmd_show_stream},
    {"lock_stream", cmd_lock_stream},
    {"show_stream_seq", cmd_show_stream_seq},
    {"set_aging_enabled", cmd_set_aging_enabled},
};
// The 4 is the number of entries in k_avdm_cmds and has to change with it.
const dms_cmd_table k_avdm_tables[] = {{"avdm", k_avdm_cmds, 4}};
const dms_cmd_object k_avdm_object = {"avdm", k_avdm_tables, 1};

int avdm_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_avdm_object);
}

} // namespace

// Returns the length of the full line, which is size or more when the text was cut to fit. The
// four ref_cnt numbers are the data, unit and descriptor references and the locked field. The
// bracketed time is whole seconds: a first pts of 12345678 microseconds shows as [12]. Sizes round
// down, so 1500 bytes show as 1KB.
int avdm_format_block_line(const AvdmBlockNode *b, char *buf, size_t size)
{
    return std::snprintf(buf, size,
                         "(%d) units(%u) used(%d) time(%u->%u) ref_cnt(%d-%d-%d-%d) is_lock(%d) pts(%llu-[%u]) "
                         "size(%uKB)\n",
                         b->seq, b->unit_count, b->used, b->desc.start_time, b->desc.end_time, b->data_ref,
                         b->unit_ref, b->desc_ref, b->locked, avdm_hard_held(b) ? 1 : 0,
                         static_cast<unsigned long long>(b->desc.first_pts),
                         static_cast<uint32_t>(b->desc.first_pts / 1000000), b->desc.bytes / 1024);
}

extern "C" int avdm_debug_start(void)
{
    return msg_attach_handler(MSG_DMS_CMD, avdm_cmd_handler);
}

extern "C" int avdm_debug_stop(void)
{
    return msg_detach_handler(MSG_DMS_CMD, avdm_cmd_handler);
}
