// The older card layout's records, kinds, index blocks, rebuild, search,
// event table, calendar, header rules and predecessor conversion (see
// stm_v1.h).
#include "storage/card/stm_v1.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/orva_time.h"
#include "storage/card/stm_log.h"

namespace {

// Keeps a card index in which event entries sit in slots used as a ring and each data file owns
// one half-open range of those slots. Values pass through small put and get routines into a
// little-endian image, over which CRCs are taken, or a big-endian one for the card. A kind table
// shared by the process, built from capability and specification strings, decides which kinds are
// present and is consulted when block infos are checked. Adding, clearing and rebuilding keep the
// file ranges joined end to end, and searches validate that joining before they read slots with
// pread. A converter turns an index with 56-byte entries into this layout, ending in a buffer the
// caller frees.
void entry_put(const stm_v1_entry *e, uint8_t *b, bool big)
{
    // The byte order is picked once, so both images share a single list of offsets. A field moved
    // here must also move in stm_v1_entry_from_card.
    auto p16 = big ? put_be16 : put_le16;
    auto p32 = big ? put_be32 : put_le32;
    auto p64 = big ? put_be64 : put_le64;
    // Bytes 2 and 3 belong to no field. Clearing them makes the CRC repeatable, since otherwise it
    // would cover whatever the caller's buffer held.
    memset(b, 0, STM_V1_ENTRY_SIZE);
    p16(b, e->magic);
    p32(b + 4, e->data_offset);
    p32(b + 8, e->length);
    p32(b + 12, e->seq);
    p32(b + 16, e->disk_id);
    p32(b + 20, e->file_id);
    p32(b + 24, e->entry_id);
    p32(b + 28, e->position);
    p32(b + 32, e->start_time);
    p32(b + 36, e->end_time);
    p32(b + 40, e->crc);
    p32(b + 44, e->resv44);
    // The low mask is one 64-bit value and is reversed as eight bytes, while mask_high is two
    // separate 32-bit words. Treating the two alike would change the card image.
    p64(b + 48, e->mask_low);
    p32(b + 56, e->deleted);
    p32(b + 60, e->pic_kind);
    p32(b + 64, e->mask_high[0]);
    p32(b + 68, e->mask_high[1]);
    p32(b + 72, e->resv72);
    p32(b + 76, e->resv76);
}

void file_info_put(const stm_file_info *f, uint8_t *b, bool big)
{
    auto p16 = big ? put_be16 : put_le16;
    auto p32 = big ? put_be32 : put_le32;
    // As in the entry image, bytes 2 and 3 have no field and must be zero before the CRC is
    // computed.
    memset(b, 0, STM_V1_FILE_INFO_SIZE);
    p16(b, f->magic);
    p32(b + 4, f->entry_count);
    p32(b + 8, f->used_bytes);
    p32(b + 12, f->start_time);
    p32(b + 16, f->end_time);
    p32(b + 20, f->crc);
}

void block_info_put(const stm_block_info *bi, uint8_t *b, bool big)
{
    // Four words fill bytes 0 to 15 without a gap, so unlike the two routines above nothing is
    // cleared first. A field added with padding around it would need a memset.
    auto p32 = big ? put_be32 : put_le32;
    p32(b, bi->kind);
    p32(b + 4, bi->first_block);
    p32(b + 8, bi->block_count);
    p32(b + 12, bi->crc);
}

// Event-type positions in the capability strings (0: none).
const uint8_t k_cap_pos[STM_V1_EVENT_TYPES] = {
    0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 16, 14, 15, 17, 25, 0,  20, 21,
    22, 0,  23, 24, 18, 19, 13, 0,  0,  0,  1,  1,  4,  4,  3,  3,  26, 27, 5,  5,  6,  6,
    0,  0,  0,  30, 31, 0,  0,  34, 0,  0,  0,  4,  4,  0,  0,  1,  3,  4,  5,  6,  37,
};

// The kinds each storage type may use.
bool type_lists(int type, int kind)
{
    // Kinds 0 and 5 share type 0, kind 1 goes with type 1 and kind 2 with type 3. No kind is
    // listed under two types, which is why a kind record can hold a single type and a single
    // info_index.
    switch (type) {
    case 0: return kind == 0 || kind == 5;
    case 1: return kind == 1;
    case 3: return kind == 2;
    default: return false;
    }
}

// Types from 128 up are dropped silently. Type 39, for example, lands in word 39 / 32 = 1 at bit
// 39 % 32 = 7.
void mask_set(stm_mask128 *m, uint32_t t)
{
    if (t < 128)
        m->w[t / 32] |= 1u << (t % 32);
}
bool mask_has(const stm_mask128 *m, uint32_t t)
{
    return t < 128 && (m->w[t / 32] >> (t % 32) & 1);
}
void mask_or(stm_mask128 *a, const stm_mask128 *b)
{
    for (int i = 0; i < 4; i++)
        a->w[i] |= b->w[i];
}
bool mask_empty(const stm_mask128 *m)
{
    return !(m->w[0] | m->w[1] | m->w[2] | m->w[3]);
}

// A 64-byte capability field as text (up to 63 characters).
void cap_field(const uint8_t *cap, size_t cap_len, size_t off, stm_mask128 *out)
{
    char text[64] = {0};
    // Copying stops at 63 characters, at a zero byte or at the end of the capability data. The
    // length is tested before the byte is read, so a null pointer with length 0 gives empty text
    // and therefore an empty mask.
    for (size_t i = 0; i < 63 && off + i < cap_len && cap[off + i]; i++)
        text[i] = (char)cap[off + i];
    stm_capability_mask(text, strlen(text), out);
}

// An offset past the end yields 0, which never equals '1', so a short or absent specification
// reads as having the feature off.
char spec_flag(const uint8_t *spec, size_t len, size_t off)
{
    return off < len ? (char)spec[off] : 0;
}

// The one table behind all the kind queries. It is filled by event_index_block_init, or on first
// use by stm_get_kind_table if that has not run yet.
stm_kind_table g_kinds;
bool g_kinds_built = false;

} // namespace

// ---------------------------------------------------------------- entries

extern "C" void stm_v1_entry_to_mem(const stm_v1_entry *e, uint8_t out[STM_V1_ENTRY_SIZE])
{
    entry_put(e, out, false);
}

extern "C" void stm_v1_entry_to_card(const stm_v1_entry *e, uint8_t out[STM_V1_ENTRY_SIZE])
{
    entry_put(e, out, true);
}

// The inverse of the big-endian case of entry_put, skipping bytes 2 and 3. Nothing is validated
// here; the stored CRC is only carried along, so call stm_v1_entry_check_crc before relying on the
// values.
extern "C" void stm_v1_entry_from_card(const uint8_t in[STM_V1_ENTRY_SIZE], stm_v1_entry *e)
{
    e->magic = get_be16(in);
    e->data_offset = get_be32(in + 4);
    e->length = get_be32(in + 8);
    e->seq = get_be32(in + 12);
    e->disk_id = get_be32(in + 16);
    e->file_id = get_be32(in + 20);
    e->entry_id = get_be32(in + 24);
    e->position = get_be32(in + 28);
    e->start_time = get_be32(in + 32);
    e->end_time = get_be32(in + 36);
    e->crc = get_be32(in + 40);
    e->resv44 = get_be32(in + 44);
    e->mask_low = get_be64(in + 48);
    e->deleted = get_be32(in + 56);
    e->pic_kind = get_be32(in + 60);
    e->mask_high[0] = get_be32(in + 64);
    e->mask_high[1] = get_be32(in + 68);
    e->resv72 = get_be32(in + 72);
    e->resv76 = get_be32(in + 76);
}

extern "C" void stm_v1_entry_set_crc(stm_v1_entry *e)
{
    // The CRC is defined over the image with its own field zero, so the old value has to go before
    // the image is built. Any later change to a field makes the CRC stale.
    e->crc = 0;
    uint8_t img[STM_V1_ENTRY_SIZE];
    stm_v1_entry_to_mem(e, img);
    e->crc = stm_crc32(img, sizeof img);
}

// Rebuilds the memory image from the values, so an entry read from the card can be checked without
// keeping its original bytes.
extern "C" int stm_v1_entry_check_crc(const stm_v1_entry *e)
{
    uint8_t img[STM_V1_ENTRY_SIZE];
    stm_v1_entry_to_mem(e, img);
    // 40 is the offset at which entry_put stores the crc field; the two must agree.
    return stm_check_record_crc(img, sizeof img, 40);
}

// A blank slot carries a valid CRC of its own, so a passing CRC does not show that a slot holds an
// event. The magic must be tested as well.
extern "C" void stm_v1_entry_blank(stm_v1_entry *e)
{
    memset(e, 0, sizeof *e);
    e->magic = STM_EVENT_MAGIC_BLANK;
    stm_v1_entry_set_crc(e);
}

extern "C" void stm_v1_entry_blank_card(uint8_t out[STM_V1_ENTRY_SIZE])
{
    stm_v1_entry e;
    stm_v1_entry_blank(&e);
    stm_v1_entry_to_card(&e, out);
}

extern "C" void stm_v1_entry_set_type(stm_v1_entry *e, uint32_t t)
{
    // Types below 64 go into mask_low. Types 64 to 127 go into mask_high, so 70 sets word (70 -
    // 64) / 32 = 0, bit 6. When bit 51 or 52 of mask_low is already set the high words are left
    // alone, and event_search_filter_func ignores them under the same condition. Types from 128 up
    // are ignored.
    if (t < 64)
        e->mask_low |= 1ull << t;
    else if (t < 128 && !(e->mask_low & (3ull << 51)))
        e->mask_high[(t - 64) / 32] |= 1u << (t % 32);
}

// ---------------------------------------------------------------- file and block records

extern "C" void stm_file_info_set_crc(stm_file_info *f)
{
    // Same rule as for entries: clear the field, build the memory image, then store its CRC. Set
    // the magic and the other fields first.
    f->crc = 0;
    uint8_t img[STM_V1_FILE_INFO_SIZE];
    file_info_put(f, img, false);
    f->crc = stm_crc32(img, sizeof img);
}

extern "C" int stm_file_info_check_crc(const stm_file_info *f)
{
    uint8_t img[STM_V1_FILE_INFO_SIZE];
    file_info_put(f, img, false);
    return stm_check_record_crc(img, sizeof img, 20);
}

extern "C" void stm_file_info_to_card(const stm_file_info *f, uint8_t out[STM_V1_FILE_INFO_SIZE])
{
    file_info_put(f, out, true);
}

// Loads the stored CRC without testing it; stm_file_info_check_crc does that from the values.
extern "C" void stm_file_info_from_card(const uint8_t in[STM_V1_FILE_INFO_SIZE], stm_file_info *f)
{
    f->magic = get_be16(in);
    f->entry_count = get_be32(in + 4);
    f->used_bytes = get_be32(in + 8);
    f->start_time = get_be32(in + 12);
    f->end_time = get_be32(in + 16);
    f->crc = get_be32(in + 20);
}

extern "C" void stm_block_info_set_crc(stm_block_info *b)
{
    b->crc = 0;
    uint8_t img[STM_V1_BLOCK_INFO_SIZE];
    block_info_put(b, img, false);
    b->crc = stm_crc32(img, sizeof img);
}

// Accepts a block info only if its CRC holds, its kind is present for the given type and its place
// in the list equals the kind's info_index. The result therefore depends on the kind table in
// force when it is called.
extern "C" int stm_block_info_check(const stm_block_info *b, int type, int index)
{
    uint8_t img[STM_V1_BLOCK_INFO_SIZE];
    block_info_put(b, img, false);
    if (stm_check_record_crc(img, sizeof img, 12) != 0)
        return -1;
    // The range test on the unsigned value comes first, so the conversions to int that follow it
    // see only small numbers. The message repeats that test before it looks up the expected index.
    if (b->kind >= STM_V1_KINDS || stm_kind_info_index((int)b->kind) != index || !stm_kind_present(type, (int)b->kind)) {
        STM_ERR("[STM]index block info block type %d invalid ind %d, sys %d", (int)b->kind, index,
                b->kind < STM_V1_KINDS ? stm_kind_info_index((int)b->kind) : -1);
        return -1;
    }
    return 0;
}

extern "C" void stm_block_info_to_card(const stm_block_info *b, uint8_t out[STM_V1_BLOCK_INFO_SIZE])
{
    block_info_put(b, out, true);
}

extern "C" void stm_block_info_from_card(const uint8_t in[STM_V1_BLOCK_INFO_SIZE], stm_block_info *b)
{
    b->kind = get_be32(in);
    b->first_block = get_be32(in + 4);
    b->block_count = get_be32(in + 8);
    b->crc = get_be32(in + 12);
}

// ---------------------------------------------------------------- kinds

extern "C" void stm_capability_mask(const char *text, size_t len, stm_mask128 *out)
{
    // The result is cleared before the text is looked at, so null or empty text gives an empty
    // mask and no bits survive from an earlier use.
    memset(out, 0, sizeof *out);
    if (!text)
        return;
    if (len > 63)
        len = 63;
    for (uint32_t t = 0; t < STM_V1_EVENT_TYPES; t++) {
        uint32_t p = k_cap_pos[t];
        // A type without a position, or whose position lies beyond the start of a short text,
        // stays off.
        if (p == 0 || p > len)
            continue;
        // Positions count from the end of the text, starting at 1: with len 4, position 1 reads
        // text[3] and position 4 reads text[0]. Any character other than '0' switches the type on,
        // and several types may share one position.
        if (text[len - p] != '0')
            mask_set(out, t);
    }
}

// Works in three steps that must stay in order: set masks and enabled flags, number the enabled
// kinds within their type, then map each event type to a kind. Null inputs are allowed when their
// lengths are 0, and then only kind 0 with event type 1 remains.
extern "C" int stm_kind_table_build(stm_kind_table *t, const uint8_t *cap, size_t cap_len, const uint8_t *spec,
                                    size_t spec_len)
{
    memset(t, 0, sizeof *t);
    // Filling with 0xFF bytes makes every entry -1, meaning that no kind takes this event type;
    // the mapping loop below relies on testing for a value of 0 or more.
    memset(t->event_kind, -1, sizeof t->event_kind);
    for (int k = 0; k < STM_V1_KINDS; k++) {
        // -1 and 0xFFFFFFFF mark a kind that has not been numbered. stm_kind_present compares the
        // type field, so such a kind matches no real type.
        t->kinds[k].info_index = -1;
        t->kinds[k].type = 0xFFFFFFFF;
    }
    // Kind 0 is the only one given a block count; the rest keep 0 from the memset and add nothing
    // in stm_type_total_blocks.
    t->kinds[0].blocks = 1;
    // Kind 0 indexes what the recorder records, with type 1 always and
    // type 39 (the face gallery) moved to kind 5.
    t->kinds[0].enabled = 1;
    stm_mask128 m;
    cap_field(cap, cap_len, 128, &m);
    bool had39 = mask_has(&m, 39);
    // Kinds 0 and 5 both belong to type 0. If the bit stayed in both masks, the mapping loop would
    // report a conflict for event type 39.
    if (had39)
        m.w[39 / 32] &= ~(1u << (39 % 32));
    // Type 1 has position 0 in the position table, so no capability text can switch it on; it has
    // to be set by hand after the text is parsed.
    mask_set(&m, 1);
    t->kinds[0].mask = m;
    if (had39) {
        memset(&t->kinds[5].mask, 0, sizeof m);
        mask_set(&t->kinds[5].mask, 39);
        // With enabled at 0 the numbering loop passes this kind by, yet the event map still takes
        // its mask, because that loop tests only the mask. The same holds for kinds 1 and 2 below.
        t->kinds[5].enabled = 0;
    }
    if (spec_flag(spec, spec_len, 10) == '1') {
        t->kinds[2].enabled = 0;
        cap_field(cap, cap_len, 256, &m);
        if (spec_flag(spec, spec_len, 52) == '1')
            mask_set(&m, 31);
        t->kinds[2].mask = m;
    }
    // Collects the picture types from up to three sources, each behind its own specification flag,
    // and kind 1 gets a mask only if the union is not empty.
    stm_mask128 pic;
    memset(&pic, 0, sizeof pic);
    if (spec_flag(spec, spec_len, 112) == '1') {
        cap_field(cap, cap_len, 192, &m);
        mask_or(&pic, &m);
    }
    // The text must fit in the specification (3737 + 12 = 3749 bytes) before it is compared, and
    // must end there or be followed by a zero byte, so a longer word with the same beginning does
    // not match.
    if (spec_flag(spec, spec_len, 60) == '1' && spec_len >= 3737 + 12 &&
        memcmp(spec + 3737, "face_enhance", 12) == 0 && (spec_len == 3749 || spec[3749] == 0)) {
        cap_field(cap, cap_len, 384, &m);
        mask_or(&pic, &m);
    }
    if (spec_flag(spec, spec_len, 257) == '1')
        mask_set(&pic, 52);
    if (!mask_empty(&pic)) {
        t->kinds[1].enabled = 0;
        t->kinds[1].mask = pic;
    }
    // Numbers the enabled kinds of each type from 0 in kind order; assigned[type] is the next free
    // number and ends up as the count. With kind 0 alone enabled, it gets type 0 and info_index 0,
    // and assigned[0] becomes 1.
    for (int type = 0; type < 4; type++)
        for (int k = 0; k < STM_V1_KINDS; k++)
            if (type_lists(type, k) && t->kinds[k].enabled) {
                t->kinds[k].type = (uint32_t)type;
                t->kinds[k].info_index = (int32_t)t->assigned[type]++;
            }
    // Fills the lookup from storage type and event type to kind. Kinds are tried in rising order
    // and each match overwrites the one before, so on a conflict a warning is logged and the
    // higher kind number wins.
    for (int type = 0; type < 4; type++)
        for (uint32_t ev = 0; ev < STM_V1_EVENT_TYPES; ev++)
            for (int k = 0; k < STM_V1_KINDS; k++) {
                if (!type_lists(type, k) || !mask_has(&t->kinds[k].mask, ev))
                    continue;
                if (t->event_kind[type][ev] >= 0)
                    STM_WARN("[STM]storage type %d, conflict index block %d for event type %d(already set as %d)", type,
                             k, (int)ev, (int)t->event_kind[type][ev]);
                t->event_kind[type][ev] = (int8_t)k;
            }
    return 0;
}

// Reads both strings before the shared table is touched, so a failed read returns -1 and leaves
// the earlier table in force.
extern "C" int event_index_block_init(void)
{
    // The buffers start out zeroed and their full sizes, not the byte counts returned by ds_read,
    // are handed to the builder. Its length tests therefore see 576 and 4156.
    std::vector<uint8_t> cap(576), spec(4156);
    if (ds_read("/linkage_capability/capability", cap.data(), cap.size()) <= 0) {
        STM_ERR("[STM]ds read %s failed.", "/linkage_capability/capability");
        return -1;
    }
    if (ds_read("/function/module_spec", spec.data(), spec.size()) <= 0) {
        STM_ERR("[STM]ds read %s failed.", "/function/module_spec");
        return -1;
    }
    stm_kind_table_build(&g_kinds, cap.data(), cap.size(), spec.data(), spec.size());
    g_kinds_built = true;
    return 0;
}

// Returns the shared table itself, not a copy. A later event_index_block_init rebuilds it in
// place, so the pointer stays the same while the contents may change.
extern "C" stm_kind_table *stm_get_kind_table(void)
{
    if (!g_kinds_built) {
        // Before the storage start: the built-in table (kind 0 only).
        stm_kind_table_build(&g_kinds, nullptr, 0, nullptr, 0);
        g_kinds_built = true;
    }
    return &g_kinds;
}

extern "C" int stm_type_lists_kind(int type, int kind)
{
    return type_lists(type, kind) ? 1 : 0;
}

extern "C" int stm_kind_present(int type, int kind)
{
    // The bounds and listing tests come before the array is indexed, so callers may pass a kind
    // straight from a record.
    if (kind < 0 || kind >= STM_V1_KINDS || !type_lists(type, kind))
        return 0;
    const stm_kind &k = stm_get_kind_table()->kinds[kind];
    // A listed kind counts as present only when it is enabled and was numbered under this very
    // type.
    return k.enabled && k.type == (uint32_t)type ? 1 : 0;
}

extern "C" uint32_t stm_kind_blocks(int type, int kind)
{
    return stm_kind_present(type, kind) ? stm_get_kind_table()->kinds[kind].blocks : 0;
}

// Sums over the kinds present for the type; a type that lists no kinds gives 0.
extern "C" uint32_t stm_type_total_blocks(int type)
{
    uint32_t n = 0;
    for (int k = 0; k < STM_V1_KINDS; k++)
        n += stm_kind_blocks(type, k);
    return n;
}

// -1 covers both a kind out of range and one that is not enabled, so stm_block_info_check can
// compare the result with a list index directly.
extern "C" int stm_kind_info_index(int kind)
{
    if (kind < 0 || kind >= STM_V1_KINDS)
        return -1;
    const stm_kind &k = stm_get_kind_table()->kinds[kind];
    return k.enabled ? k.info_index : -1;
}

extern "C" uint32_t stm_type_block_infos(int type)
{
    return type >= 0 && type < 4 ? stm_get_kind_table()->assigned[type] : 0;
}

// ---------------------------------------------------------------- index blocks

extern "C" int stm_index_block_init(stm_index_block *b, uint32_t kind, uint32_t data_file_num, uint32_t ring)
{
    // The block is cleared without looking at its old contents, so a block that already owns
    // ranges must go through stm_index_block_free first or they leak. After a failure range is
    // null, and freeing the block is then harmless.
    memset(b, 0, sizeof *b);
    if (data_file_num == 0 || data_file_num > STM_V1_MAX_FILES)
        return -1;
    // One range per data file, owned by the block until stm_index_block_free. Zeroed ranges are
    // [0, 0), which means empty.
    b->range = (stm_range *)calloc(data_file_num, sizeof(stm_range));
    if (!b->range)
        return -1;
    b->kind = kind;
    b->data_file_num = data_file_num;
    // The ring length in entries is stored unchecked; 0 is accepted here but makes
    // index_block_add_event_entry fail.
    b->block_entry_num = ring;
    return 0;
}

// Releases only the ranges, not the block structure. Clearing the pointer lets it be called twice
// and makes later calls on the block take their null-range exits.
extern "C" void stm_index_block_free(stm_index_block *b)
{
    if (!b)
        return;
    free(b->range);
    b->range = nullptr;
}

extern "C" int stm_index_block_copy(stm_index_block *dst, const stm_index_block *src)
{
    // Gives dst an array of its own. dst must not own ranges beforehand, because the init call
    // clears the structure without freeing.
    if (stm_index_block_init(dst, src->kind, src->data_file_num, src->block_entry_num) != 0)
        return -1;
    // The structure assignment that follows overwrites dst->range with the source's pointer.
    // Saving it here and putting it back keeps the two blocks from sharing, and later freeing, one
    // array.
    stm_range *r = dst->range;
    *dst = *src;
    dst->range = r;
    memcpy(r, src->range, sizeof(stm_range) * src->data_file_num);
    return 0;
}

namespace {

std::vector<uint8_t> block_image(const stm_index_block *b)
{
    // A 48-byte header (6 * 8) followed by 8 bytes per data file, so two files take 64 bytes.
    // Bytes 36 to 47 hold no field and stay zero, and the CRC covers them too.
    std::vector<uint8_t> img(((size_t)b->data_file_num + 6) * 8, 0);
    uint8_t *p = img.data();
    put_le32(p, b->kind);
    put_le32(p + 4, b->sub);
    put_le32(p + 8, b->data_file_num);
    put_le32(p + 12, b->last_time);
    put_le32(p + 16, b->base_pos);
    put_le32(p + 20, b->block_entry_num);
    put_le32(p + 24, b->first_pos);
    put_le32(p + 28, b->next_pos);
    put_le32(p + 32, b->crc);
    for (uint32_t i = 0; i < b->data_file_num; i++) {
        put_le32(p + 48 + 8 * i, b->range[i].first_pos);
        put_le32(p + 52 + 8 * i, b->range[i].next_pos);
    }
    return img;
}

// Ranges are half-open, so equal ends mean empty. A single file therefore cannot describe a
// completely full ring, which is why adding an entry to such a file drops its oldest one.
bool range_empty(const stm_range &r)
{
    return r.first_pos == r.next_pos;
}

} // namespace

extern "C" size_t stm_index_block_image_size(uint32_t data_file_num)
{
    return ((size_t)data_file_num + 6) * 8;
}

// Copies nothing unless the buffer can hold the whole image. The CRC is written as it stands in
// the block, so set it beforehand.
extern "C" int stm_index_block_image(const stm_index_block *b, uint8_t *out, size_t size)
{
    if (!b || !b->range || !out || size < stm_index_block_image_size(b->data_file_num))
        return -1;
    std::vector<uint8_t> img = block_image(b);
    memcpy(out, img.data(), img.size());
    return 0;
}

// Reads the memory-order image and allocates new ranges in out, which the caller must free. The
// stored CRC is loaded but not tested; stm_index_block_check_crc is a separate step.
extern "C" int stm_index_block_from_image(const uint8_t *img, size_t size, stm_index_block *out)
{
    if (!img || !out || size < 48)
        return -1;
    const uint32_t n = get_le32(img + 8);
    // The file count comes from the image, so it is limited and weighed against the buffer size
    // before it sets an allocation or a loop.
    if (n == 0 || n > STM_V1_MAX_FILES || size < stm_index_block_image_size(n))
        return -1;
    if (stm_index_block_init(out, get_le32(img), n, get_le32(img + 20)) != 0)
        return -1;
    out->sub = get_le32(img + 4);
    out->last_time = get_le32(img + 12);
    out->base_pos = get_le32(img + 16);
    out->first_pos = get_le32(img + 24);
    out->next_pos = get_le32(img + 28);
    out->crc = get_le32(img + 32);
    for (uint32_t i = 0; i < n; i++) {
        out->range[i].first_pos = get_le32(img + 48 + 8 * i);
        out->range[i].next_pos = get_le32(img + 52 + 8 * i);
    }
    return 0;
}

extern "C" void stm_index_block_set_crc(stm_index_block *b)
{
    // The image is built from the block, so the field must be zero by then. This must run after
    // the last change to any position.
    b->crc = 0;
    std::vector<uint8_t> img = block_image(b);
    b->crc = stm_crc32(img.data(), img.size());
}

extern "C" int stm_index_block_check_crc(const stm_index_block *b)
{
    std::vector<uint8_t> img = block_image(b);
    return stm_check_record_crc(img.data(), img.size(), 32);
}

// Claims the next slot for data file f and returns its position within the block's ring, or -1.
// Only the bookkeeping in memory changes; storing the entry in that slot is left to the caller.
// Ranges of neighbouring files must already join.
extern "C" int64_t index_block_add_event_entry(stm_index_block *b, uint32_t f)
{
    if (!b || !b->range || f >= b->data_file_num)
        return -1;
    const uint32_t n = b->data_file_num;
    const uint32_t r = b->block_entry_num;
    stm_range *rg = b->range;
    if (r == 0) {
        STM_ERR("[STM]######### block_entry_num %d serious error", (int)r);
        stm_index_block_set_crc(b);
        return -1;
    }
    int64_t pos;
    if (range_empty(rg[f])) {
        // An empty file starts where the file before it ends. Adding n before subtracting 1 lets
        // file 0 find the last file without unsigned wrap.
        uint32_t start = stm_ring_pos(rg[(f + n - 1) % n].next_pos, r);
        rg[f].first_pos = start;
        rg[f].next_pos = stm_ring_pos((uint64_t)start + 1, r);
        pos = start;
    } else {
        pos = rg[f].next_pos;
        rg[f].next_pos = stm_ring_pos((uint64_t)rg[f].next_pos + 1, r);
        // With half-open ranges, next meeting first would read as empty, so the file gives up one
        // entry to stay distinguishable from an empty one.
        if (rg[f].next_pos == rg[f].first_pos) {
            // The file had the whole ring: it drops its own oldest entry.
            rg[f].first_pos = stm_ring_pos((uint64_t)rg[f].first_pos + 1, r);
            b->first_pos = rg[f].first_pos;
        }
    }
    // A mismatch is only logged: the block's end is then taken from the file's range whatever it
    // was before.
    if (stm_ring_pos((uint64_t)b->next_pos + 1, r) != rg[f].next_pos)
        STM_LOG(LOG_LEVEL_BASE, "[STM]block next pos %d value may be invalid with file id %d index range %d.",
                (int)(stm_ring_pos((uint64_t)b->next_pos + 1, r)), (int)f, (int)rg[f].next_pos);
    b->next_pos = rg[f].next_pos;
    // Repairs the files after f in ring order. Empty ones are shifted to the new end so that the
    // ranges stay joined, and the first one holding entries ends the walk, because files beyond it
    // are not affected.
    for (uint32_t k = 1; k < n; k++) {
        uint32_t g = (f + k) % n;
        uint32_t prev = (g + n - 1) % n;
        if (range_empty(rg[g])) {
            rg[g].first_pos = rg[g].next_pos = rg[prev].next_pos;
            continue;
        }
        // True when the new entry took this file's oldest slot. In a ring of 4 with file 0 at [0,
        // 2), file 1 at [2, 0) and file 2 empty, adding to file 1 uses slot 0: file 1 becomes [2,
        // 1), file 2 moves to [1, 1), and file 0 shrinks to [1, 2) with the block's first_pos at
        // 1.
        if (stm_ring_pos((uint64_t)rg[g].first_pos + 1, r) == rg[prev].next_pos) {
            rg[g].first_pos = rg[prev].next_pos;
            b->first_pos = rg[prev].next_pos;
        } else if (rg[g].first_pos == rg[prev].next_pos && g != f) {
            // untouched
        }
        break;
    }
    stm_index_block_set_crc(b);
    return pos;
}

// Empties one file's range, which works only for a file at either end of the used part, or one
// already empty. Clearing a file in the middle would leave a gap between its neighbours, so that
// case warns, changes no range and returns -1. n must equal the block's own file count.
extern "C" int _clear_index_block_data_by_file_id(stm_index_block *b, uint32_t n, uint32_t f)
{
    if (!b || !b->range || n == 0 || f >= n || n != b->data_file_num)
        return -1;
    stm_range *rg = b->range;
    uint32_t p = (f + n - 1) % n;
    int rc = 0;
    if (range_empty(rg[f])) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]block type %d(sub %d), file %d range [%d, %d) empty", (int)b->kind, (int)b->sub,
                (int)f, (int)rg[f].first_pos, (int)rg[f].next_pos);
        rg[f].first_pos = rg[f].next_pos = rg[p].next_pos;
    } else if (rg[f].first_pos == b->first_pos) {
        // The oldest file collapses onto the end of the file before it, and the block then starts
        // at the next file. With files [0, 2), [2, 5), [5, 5) and block [0, 5), clearing file 0
        // gives it [5, 5) and the block [2, 5). Keep this order: with a single file, the line
        // below reads the range just changed.
        rg[f].first_pos = rg[f].next_pos = rg[p].next_pos;
        b->first_pos = rg[(f + 1) % n].first_pos;
    } else if (rg[f].next_pos == b->next_pos) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]before adujst: block type %d(sub %d), b_range [%d, %d), file %d range [%d, %d)",
                (int)b->kind, (int)b->sub, (int)b->first_pos, (int)b->next_pos, (int)f, (int)rg[f].first_pos,
                (int)rg[f].next_pos);
        // The newest file collapses onto the point where its predecessor ends, and the block's end
        // moves back to the same point.
        rg[f].first_pos = rg[f].next_pos = rg[p].next_pos;
        b->next_pos = rg[p].next_pos;
        STM_LOG(LOG_LEVEL_BASE, "[STM]b_range[%d %d)", (int)b->first_pos, (int)b->next_pos);
    } else {
        STM_WARN("[STM]block type %d(sub %d), b_range [%d, %d), file %d range [%d, %d) fail to clean", (int)b->kind,
                 (int)b->sub, (int)b->first_pos, (int)b->next_pos, (int)f, (int)rg[f].first_pos, (int)rg[f].next_pos);
        rc = -1;
    }
    STM_LOG(LOG_LEVEL_BASE, "[STM]file %d index range cleared, now [%d ~ %d)", (int)f, (int)rg[f].first_pos,
            (int)rg[f].next_pos);
    stm_index_block_set_crc(b);
    return rc;
}

// Three results: 1 empty, 0 holding entries, -1 for a missing block or ranges. Compare with 1
// rather than testing for non-zero, or a missing block passes as empty.
extern "C" int if_index_block_data_empty(const stm_index_block *b)
{
    if (!b || !b->range) {
        STM_ERR("[STM]input index block NULL");
        return -1;
    }
    // Different ends settle it at once. Equal ends can mean either an empty block or a completely
    // full ring, so the file ranges have to decide.
    if (b->first_pos != b->next_pos)
        return 0;
    for (uint32_t i = 0; i < b->data_file_num; i++)
        if (!range_empty(b->range[i]))
            return 0;
    return 1;
}

extern "C" int stm_index_blocks_validate(const stm_index_block *blocks, uint32_t count, int *valid,
                                         uint32_t *oldest_out, uint32_t *newest_out)
{
    // The verdict goes to *valid; the return value is -1 only for missing arguments, so callers
    // must look at both. The oldest and newest file are written only on success and describe the
    // last block examined.
    if (!blocks || !valid)
        return -1;
    *valid = 0;
    int64_t prev_oldest = -1;
    uint32_t oldest = 0, newest = 0;
    for (uint32_t bi = 0; bi < count; bi++) {
        const stm_index_block *b = &blocks[bi];
        const uint32_t n = b->data_file_num;
        if (!b->range || n == 0)
            return 0;
        const stm_range *rg = b->range;
        const uint32_t r = b->block_entry_num;
        // Positions are compared after reduction to the ring, so an end stored as the ring length
        // matches a start stored as 0.
        auto same = [r](uint32_t x, uint32_t y) { return stm_ring_pos(x, r) == stm_ring_pos(y, r); };
        if (if_index_block_data_empty(b) == 1) {
            // Even an empty block must be consistent: its first file has to begin, and its last
            // file to end, where the block does.
            if (!same(rg[0].first_pos, b->first_pos) || !same(rg[n - 1].next_pos, b->next_pos)) {
                STM_ERR("[STM]index block range invalid.");
                return 0;
            }
            oldest = newest = 0;
            prev_oldest = 0;
            continue;
        }
        int64_t found = -1;
        // The oldest file holds entries, starts where the block starts, and follows a file that
        // ends where the block ends. In a ring of 10 with ranges [4, 6), [6, 7), [2, 4) and block
        // [2, 7), that is file 2, and the walk below then finds file 1 as the newest.
        for (uint32_t f = 0; f < n; f++)
            if (same(rg[f].first_pos, b->first_pos) && !range_empty(rg[f]) &&
                same(rg[(f + n - 1) % n].next_pos, b->next_pos)) {
                found = f;
                break;
            }
        // If no file fits, the oldest file of the block before is used as the starting point. The
        // first block has nothing to fall back on and is rejected.
        if (found < 0)
            found = prev_oldest;
        if (found < 0) {
            STM_ERR("[STM]%s not found matched file id", "video");
            return 0;
        }
        oldest = (uint32_t)found;
        newest = oldest;
        // Goes once round the files from the oldest, requiring each range to start where the
        // previous one ended. The last non-empty file met is the newest.
        for (uint32_t k = 0; k < n; k++) {
            uint32_t f = (oldest + k) % n;
            if (k > 0) {
                uint32_t p = (f + n - 1) % n;
                if (!same(rg[f].first_pos, rg[p].next_pos)) {
                    STM_ERR("[STM]file %d index range %d~%d, former index range next pos %d", (int)f,
                            (int)rg[f].first_pos, (int)rg[f].next_pos, (int)rg[p].next_pos);
                    return 0;
                }
            }
            if (!range_empty(rg[f]))
                newest = f;
        }
        prev_oldest = oldest;
    }
    *valid = 1;
    if (oldest_out)
        *oldest_out = oldest;
    if (newest_out)
        *newest_out = newest;
    return 0;
}

// ---------------------------------------------------------------- rebuild

extern "C" int stm_v1_rebuild(partition_info *p, const uint8_t *entries, uint32_t slots, stm_file_info *files,
                              stm_index_block *block)
{
    // Recreates the file records, the block's ranges and the partition's usage fields from
    // card-order entries in one pass over the slots. The block must already have been initialised
    // with the same file count as the partition. The partition's own CRC is not updated here, so
    // the caller has to set it afterwards.
    if (!p || !files || !block || !block->range)
        return -1;
    const uint32_t n = p->data_file_num;
    if (n == 0 || n != block->data_file_num) {
        STM_ERR("[STM]data_file_num == 0, partion index incorrect");
        return -1;
    }
    memset(files, 0, sizeof(stm_file_info) * n);
    memset(block->range, 0, sizeof(stm_range) * n);
    block->first_pos = block->next_pos = 0xFFFFFFFF;
    block->base_pos = 0;
    std::vector<uint8_t> seen(n, 0);
    p->file_in_use[0] = (int32_t)(n + 1);   // not known yet
    bool have_prev = false, prev_blank = true;
    stm_v1_entry prev{}, latest{};
    bool have_latest = false;
    // Ends a file's run at pos, which is exclusive, and takes used bytes and end time from the
    // run's last entry. It may run more than once for a file, and the last call wins.
    auto close_run = [&](const stm_v1_entry &e, uint32_t pos) {
        if (e.file_id >= n)
            return;
        block->range[e.file_id].next_pos = stm_ring_pos(pos, slots);
        files[e.file_id].used_bytes = e.data_offset + e.length;
        files[e.file_id].end_time = e.end_time;
    };
    for (uint32_t s = 0; entries && s < slots; s++) {
        stm_v1_entry e;
        stm_v1_entry_from_card(entries + (size_t)s * STM_V1_ENTRY_SIZE, &e);
        if (have_prev && e.file_id != prev.file_id && e.start_time != 0)
            STM_LOG(LOG_LEVEL_BASE, "[STM]%dth entry, read_entry.file_id %d, v:%u st:%u", (int)s, (int)e.file_id,
                    e.magic, e.start_time);
        // A blank slot or a zero start time closes the open run, so the next entry starts a new
        // one even if it belongs to the same file.
        if (e.magic == STM_EVENT_MAGIC_BLANK || e.start_time == 0) {
            if (have_prev && !prev_blank)
                close_run(prev, s);
            prev_blank = true;
            continue;
        }
        if (e.file_id >= n) {
            STM_ERR("[STM]invalid file_id %d, the event_entry is broken", (int)e.file_id);
            // A broken entry is skipped without closing the run, so an open run continues past it.
            continue;
        }
        stm_file_info &fi = files[e.file_id];
        fi.entry_count++;
        bool other = have_prev && !prev_blank && prev.file_id != e.file_id;
        if (other)
            close_run(prev, s);   // the previous file's run ends where another file's begins
        // Each new run of a file overwrites its first position. In a ring of 8 with file 1 in
        // slots 6, 7, 0 and 1, the run from slot 0 sets first to 0 and is closed at 2; slot 6 then
        // sets first to 6, leaving the range [6, 2).
        if (!seen[e.file_id] || prev_blank || other) {
            block->range[e.file_id].first_pos = s;
            fi.start_time = e.start_time;
            seen[e.file_id] = 1;
        }
        // The entry with the latest start time marks the file in use; on a tie the higher slot
        // wins because of the >=.
        if (!have_latest || e.start_time >= latest.start_time) {
            latest = e;
            have_latest = true;
        }
        prev = e;
        have_prev = true;
        prev_blank = false;
    }
    // A range that crosses the end of the area was closed at its first run
    // (from slot 0); only a file without an end yet is closed at the end.
    if (have_prev && !prev_blank && files[prev.file_id].end_time == 0)
        close_run(prev, slots);
    // A range across the end of the area is met twice: its later run (the
    // older entries) sets the first position and the start time.
    uint32_t in_use = n + 1;
    if (have_latest) {
        in_use = latest.file_id;
        p->file_in_use[0] = (int32_t)in_use;
        // cur_file_id is one past the file in use and so may equal the file count, a value
        // stm_v1_partition_sane accepts.
        p->cur_file_id = (int32_t)(in_use + 1);
        block->next_pos = block->range[in_use].next_pos;
        uint32_t oldest = in_use;
        // Going forward from the file in use, the first file with entries is the oldest. The count
        // runs to n so that the search comes back to the file in use when it is the only one.
        for (uint32_t k = 1; k <= n; k++) {
            uint32_t f = (in_use + k) % n;
            if (seen[f]) {
                oldest = f;
                break;
            }
        }
        STM_INFO("[STM]first use file_id is %d, last use file id:%d", (int)oldest, (int)in_use);
        block->first_pos = block->range[oldest].first_pos;
        // Nothing is free once the files have been reused, or when the file after the one in use
        // already holds entries. Otherwise the untouched files and the rest of the current one
        // count: with 4 files of 100 bytes, file 1 in use and 30 bytes used, that is 100 * 2 + 70
        // = 270.
        if (p->overlap_status == 1 || p->overlap_status == 2 || oldest == (in_use + 1) % n)
            p->space_info.avail = 0;
        else
            p->space_info.avail = (uint64_t)p->data_file_size * (n - 1 - in_use) +
                                  (p->data_file_size - (uint64_t)files[in_use].used_bytes);
    } else {
        p->file_in_use[0] = -1;
        p->cur_file_id = 0;
        block->first_pos = block->next_pos = 0;
        p->space_info.avail = (uint64_t)p->data_file_size * n;
    }
    // Ranges of files never seen follow the range before them, in ring
    // order from the file in use (so that the invariants hold).
    uint32_t start = have_latest ? in_use : n - 1;
    // Starting just after the file in use means each unseen file copies from a neighbour that is
    // already settled. With no entries at all the walk starts at file 0, which gets 0, and the
    // others follow it.
    for (uint32_t k = 1; k <= n; k++) {
        uint32_t f = (start + k) % n;
        if (!seen[f]) {
            uint32_t before = (f + n - 1) % n;
            uint32_t v = (!have_latest && f == 0) ? 0 : block->range[before].next_pos;
            block->range[f].first_pos = block->range[f].next_pos = v;
        }
    }
    // A file that received no entries is marked blank, which makes the search skip it. The magic
    // must be set before the CRC, which covers it.
    for (uint32_t f = 0; f < n; f++) {
        if (files[f].start_time == 0)
            files[f].magic = STM_EVENT_MAGIC_BLANK;
        stm_file_info_set_crc(&files[f]);
    }
    stm_index_block_set_crc(block);
    return 0;
}

// ---------------------------------------------------------------- search

extern "C" int event_search_filter_func(const uint8_t entry[STM_V1_ENTRY_SIZE], const event_filter *f)
{
    // Returns 1 when the entry is wanted. Without a filter everything passes, blank slots
    // included, so filter_chunk tests for blanks itself in that case.
    if (!f) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]entry filter buffer NULL");
        return 1;
    }
    stm_v1_entry e;
    stm_v1_entry_from_card(entry, &e);
    // Blanks go first: they carry a valid CRC, so the check below would not stop them.
    if (e.magic == STM_EVENT_MAGIC_BLANK)
        return 0;
    if (!f->no_crc_check && stm_v1_entry_check_crc(&e) != 0) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]checksum failed for entry.[disk:%d, finfo:%d, entry_id:%d], checksum: 0x%x",
                (int)e.disk_id, (int)e.file_id, (int)e.entry_id, e.crc);
        return 0;
    }
    if (e.deleted) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]pos:%u entry deleted!", e.position);
        return 0;
    }
    // Entries that only touch the range are left out: one running from 100 to 200 does not match a
    // range from 200 to 300. Any real overlap is enough; the entry need not lie inside the range.
    if (f->range && (f->range->start >= e.end_time || f->range->end <= e.start_time))
        return 0;
    const stm_mask128 &m = f->mask;
    // An empty mask means no restriction by type, not that nothing matches.
    if (mask_empty(&m))
        return 1;
    // Joins the filter's first two words into the layout of mask_low, so type 39, held in word 1
    // at bit 7, becomes bit 39.
    uint64_t low = (uint64_t)m.w[0] | ((uint64_t)m.w[1] << 32);
    // With bit 51 or 52 set, the entry's high words are not read as event types, matching the rule
    // in stm_v1_entry_set_type.
    if (e.mask_low & (3ull << 51))
        return (e.mask_low & low) ? 1 : 0;
    return ((e.mask_low & low) || (e.mask_high[0] & m.w[2]) || (e.mask_high[1] & m.w[3])) ? 1 : 0;
}

extern "C" int stm_default_block_filter(const stm_index_block *b, void *)
{
    // Leaves kind 5 out of a search; a null block is refused as well.
    return b && b->kind != 5;
}

namespace {

// Visits a chunk's entries (reverse: last to first), copying the wanted ones
// past the skip count. Returns entries copied.
uint32_t filter_chunk(const uint8_t *chunk, uint32_t n, uint8_t *out, uint32_t room, event_search_ctx *req)
{
    uint32_t copied = 0;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t i = req->reverse ? n - 1 - k : k;
        const uint8_t *e = chunk + (size_t)i * STM_V1_ENTRY_SIZE;
        if (req->entry_filter && !event_search_filter_func(e, req->entry_filter))
            continue;
        if (!req->entry_filter && stm_event_slot_is_blank(e))
            continue;
        // seen lives in the request, so the skip count runs on across chunks and across calls. It
        // rises for matches that are skipped or find no room too, and must be reset by the caller
        // before a new search.
        req->seen++;
        if (req->seen <= req->skip || copied >= room)
            continue;
        memmove(out + (size_t)copied * STM_V1_ENTRY_SIZE, e, STM_V1_ENTRY_SIZE);
        copied++;
    }
    return copied;
}

} // namespace

extern "C" int _read_events_in_index_block_with_filter(uint8_t *out, uint32_t capacity, int fd, uint64_t base,
                                                       uint32_t from, uint32_t to, event_search_ctx *req)
{
    // Reads the plain slot span [from, to), with no wrapping, and returns the number of entries
    // copied or -1. Wrapped ranges must be split first, as read_events_in_index_block_with_filter
    // does.
    if (!out || !req) {
        STM_ERR("[STM]buf is NULL");
        return -1;
    }
    if (to <= from)
        return 0;
    uint32_t chunk = req->use_temp_buffer && req->temp_entries ? req->temp_entries : STM_V1_CHUNK * 2;
    if (chunk == 0)
        chunk = 1;
    std::vector<uint8_t> buf((size_t)chunk * STM_V1_ENTRY_SIZE);
    uint32_t copied = 0;
    uint32_t left = to - from;
    // In reverse, cur is the exclusive end and moves down. Slots 0 to 9 with a chunk of 4 are read
    // as 6 to 9, 2 to 5 and 0 to 1, and filter_chunk walks each of them backwards.
    uint32_t cur = req->reverse ? to : from;
    while (left > 0) {
        uint32_t n = left < chunk ? left : chunk;
        uint32_t at = req->reverse ? cur - n : cur;
        uint64_t off = base + (uint64_t)at * STM_V1_ENTRY_SIZE;
        if (req->reverse)
            STM_LOG(LOG_LEVEL_BASE, "[STM]search start @ %u, len=%u * %u", at, n, STM_V1_ENTRY_SIZE);
        ssize_t got = pread(fd, buf.data(), (size_t)n * STM_V1_ENTRY_SIZE, (off_t)off);
        if (got < 0) {
            STM_ERR("[STM]read event entry failed: %s", strerror(errno));
            return -1;
        }
        // Only whole entries count. Getting fewer than requested is treated as an error, so
        // callers never take a truncated area for the end of the data.
        uint32_t whole = (uint32_t)((size_t)got / STM_V1_ENTRY_SIZE);
        if (whole < n) {
            STM_ERR("[STM]%s", "short read of the entry area");
            return -1;
        }
        // The loop does not stop when the output is full: the room passed down reaches 0, but
        // later matches are still counted in seen.
        copied += filter_chunk(buf.data(), n, out + (size_t)copied * STM_V1_ENTRY_SIZE, capacity - copied, req);
        left -= n;
        cur = req->reverse ? cur - n : cur + n;
    }
    STM_LOG(LOG_LEVEL_BASE, "[STM]search finish, selected=%d", (int)copied);
    return (int)copied;
}

extern "C" int read_events_in_index_block_with_filter(uint8_t *out, uint32_t capacity, int fd, uint64_t base,
                                                      uint32_t ring, uint32_t first, uint32_t next,
                                                      event_search_ctx *req, int full)
{
    if (!out || !req) {
        STM_ERR("[STM]buf is NULL");
        return -1;
    }
    // Positions outside the ring are refused unless the range is empty anyway. next may equal the
    // ring length, being an exclusive end.
    if (ring == 0 || first >= ring || next > ring)
        return first == next ? 0 : -1;
    if (next > first)
        return _read_events_in_index_block_with_filter(out, capacity, fd, base, first, next, req);
    // Equal positions are ambiguous, so the caller says through full whether they mean the whole
    // ring or nothing.
    if (next == first && !full)
        return 0;
    int a, b;
    // A wrapped range is read in two parts, in time order. With a ring of 8, first 6 and next 2,
    // forward order is 6, 7, 0, 1 and reverse order is 1, 0, 7, 6. The second part writes behind
    // the first and gets only the room that is left.
    if (!req->reverse) {
        a = _read_events_in_index_block_with_filter(out, capacity, fd, base, first, ring, req);
        if (a < 0)
            return -1;
        b = _read_events_in_index_block_with_filter(out + (size_t)a * STM_V1_ENTRY_SIZE, capacity - (uint32_t)a, fd,
                                                    base, 0, next, req);
    } else {
        a = _read_events_in_index_block_with_filter(out, capacity, fd, base, 0, next, req);
        if (a < 0)
            return -1;
        b = _read_events_in_index_block_with_filter(out + (size_t)a * STM_V1_ENTRY_SIZE, capacity - (uint32_t)a, fd,
                                                    base, first, ring, req);
    }
    if (b < 0) {
        STM_ERR("[STM]read event entry in index block failed.");
        return -1;
    }
    return a + b;
}

extern "C" int read_single_block_events_with_filter(const stm_index_block *b, const stm_file_info *files,
                                                    uint32_t data_entry_offset, int fd, uint8_t *out,
                                                    uint32_t capacity, event_search_ctx *req)
{
    if (!b || !b->range || !out || !req)
        return -1;
    int valid = 0;
    // The ranges must join before positions from them are turned into file offsets; an
    // inconsistent block is refused instead of being searched.
    if (stm_index_blocks_validate(b, 1, &valid, nullptr, nullptr) != 0 || !valid) {
        STM_ERR("[STM]index block check failed");
        return -1;
    }
    if (if_index_block_data_empty(b) == 1)
        return 0;
    if (req->block_filter && !req->block_filter(b, req->block_filter_arg))
        return 0;
    // base_pos is the slot at which this block's ring begins within the entry area, so ring
    // positions are counted from this byte offset. The 64-bit product keeps large areas from
    // overflowing.
    const uint64_t base = data_entry_offset + (uint64_t)STM_V1_ENTRY_SIZE * b->base_pos;
    const uint32_t n = b->data_file_num, r = b->block_entry_num;
    if (!req->all_files) {
        if (req->file_id >= n)
            return -1;
        const stm_range &rg = b->range[req->file_id];
        if (rg.first_pos == rg.next_pos)
            return 0;
        // For a single file, equal ends always mean empty, hence the final 0.
        return read_events_in_index_block_with_filter(out, capacity, fd, base, r, rg.first_pos, rg.next_pos, req, 0);
    }
    const stm_time_range *tr = req->entry_filter ? req->entry_filter->range : nullptr;
    // Without a time range or file records there is nothing to narrow the search, so the whole
    // block is read. Empty blocks have already returned, so equal ends here mean a full ring.
    if (!tr || !files)
        return read_events_in_index_block_with_filter(out, capacity, fd, base, r, b->first_pos, b->next_pos, req,
                                                      r != 0);
    // Runs of data files that overlap the range, oldest to newest (or back).
    int valid2 = 0;
    uint32_t oldest = 0, newest = 0;
    stm_index_blocks_validate(b, 1, &valid2, &oldest, &newest);
    // Counts files from oldest to newest round the end of the list. With 4 files, oldest 3 and
    // newest 1, (1 + 4 - 3) % 4 + 1 = 3, for files 3, 0 and 1.
    uint32_t count = (newest + n - oldest) % n + 1;
    uint32_t copied = 0;
    // A run of files, by its oldest and newest member.
    int64_t run_old = -1, run_new = -1;
    // Reads the collected run as one range, from its oldest file's start to its newest file's end;
    // that works because neighbouring ranges join. A run contains only files with entries, so
    // equal ends mean the full ring. The run is reset even if the read fails.
    auto flush = [&]() -> int {
        if (run_old < 0)
            return 0;
        uint32_t from = b->range[run_old].first_pos, to = b->range[run_new].next_pos;
        STM_LOG(LOG_LEVEL_BASE, "[STM]need_reverse_search=%d, start file=%d, end file=%d, first_pos=%d, next_pos=%d",
                (int)req->reverse, (int)run_old, (int)run_new, (int)from, (int)to);
        int got = read_events_in_index_block_with_filter(out + (size_t)copied * STM_V1_ENTRY_SIZE, capacity - copied,
                                                         fd, base, r, from, to, req, from == to);
        run_old = run_new = -1;
        if (got < 0) {
            STM_ERR("[STM]_read_events_with_filter error");
            return -1;
        }
        copied += (uint32_t)got;
        return 0;
    };
    for (uint32_t k = 0; k < count; k++) {
        uint32_t f = req->reverse ? (newest + n - k) % n : (oldest + k) % n;
        const stm_file_info &fi = files[f];
        // A file is worth reading if its record is not blank, its range holds slots and its times
        // overlap the request. This only narrows the reading; each entry is still tested by the
        // filter.
        bool hit = fi.magic != STM_EVENT_MAGIC_BLANK && b->range[f].first_pos != b->range[f].next_pos &&
                   !(tr->start >= fi.end_time || tr->end <= fi.start_time);
        if (hit) {
            // In reverse the first file met is the newest of the run and each later one extends it
            // towards the old end; forward it is the other way round.
            if (req->reverse) {
                if (run_new < 0)
                    run_new = f;
                run_old = f;
            } else {
                if (run_old < 0)
                    run_old = f;
                run_new = f;
            }
        } else if (flush() != 0) {
            return -1;
        }
    }
    // A run that reaches the last file has no miss after it to trigger its read.
    if (flush() != 0)
        return -1;
    return (int)copied;
}

// ---------------------------------------------------------------- general event table

extern "C" int stm_event_table_init(stm_event_table *t, uint32_t maximum, uint32_t initial, int order)
{
    memset(t, 0, sizeof *t);
    if (maximum == 0)
        return -1;
    // An initial size of 0 allocates the full maximum at once; a larger initial size is cut down
    // to the maximum.
    uint32_t n = initial ? (initial < maximum ? initial : maximum) : maximum;
    t->nodes = (stm_event_node *)calloc(n, sizeof(stm_event_node));
    if (!t->nodes)
        return -1;
    t->maximum = maximum;
    // Capacity 0 marks a table that never grows, because all its nodes already exist.
    t->capacity = initial ? n : 0;
    t->order = (uint8_t)(order ? 1 : 0);
    return 0;
}

extern "C" void stm_event_table_free(stm_event_table *t)
{
    if (!t)
        return;
    free(t->nodes);
    memset(t, 0, sizeof *t);
}

// Keeps the allocation for reuse. Old nodes need no clearing, since adding an event overwrites
// both the entry and its link.
extern "C" void stm_event_table_empty(stm_event_table *t)
{
    t->count = 0;
    t->first = t->last = nullptr;
}

extern "C" uint32_t add_general_event_to_table(const stm_v1_entry *e, stm_event_table *t)
{
    // Nodes fill the array in order of arrival while the next links hold the sorted order, so read
    // the table from first, not by index. The return value is the count; if the table is full or
    // cannot grow it comes back unchanged, which is how a caller notices that the event was not
    // added.
    if (!e || !t || !t->nodes)
        return 0;
    if (t->count >= t->maximum) {
        STM_LOG(LOG_LEVEL_INFO, "[STM]general event table full.");
        return t->count;
    }
    if (t->capacity && t->count >= t->capacity) {
        // Doubles up to the maximum: an initial size of 10 with a maximum of 25 grows to 20 and
        // then to 25.
        uint32_t grow = t->count * 2 < t->maximum ? t->count * 2 : t->maximum;
        if (grow <= t->capacity)
            grow = t->capacity + 1;
        stm_event_node *nn = (stm_event_node *)calloc(grow, sizeof(stm_event_node));
        if (!nn) {
            STM_ERR("[STM]fail to expand table size.");
            return t->count;
        }
        memcpy(nn, t->nodes, sizeof(stm_event_node) * t->count);
        // The links point into the old array, so each is moved to the same index in the new one,
        // as are first and last. This must happen before the old array is freed, and pointers a
        // caller kept to nodes become invalid.
        for (uint32_t i = 0; i < t->count; i++)
            if (t->nodes[i].next)
                nn[i].next = nn + (t->nodes[i].next - t->nodes);
        t->first = t->first ? nn + (t->first - t->nodes) : nullptr;
        t->last = t->last ? nn + (t->last - t->nodes) : nullptr;
        free(t->nodes);
        t->nodes = nn;
        t->capacity = grow;
        STM_LOG(LOG_LEVEL_BASE, "[STM]expand to [%d] ok", (int)grow);
    }
    stm_event_node *node = &t->nodes[t->count];
    node->entry = *e;
    node->next = nullptr;
    if (!t->first) {
        t->first = t->last = node;
    } else if (t->order == 0) {
        if (e->start_time >= t->last->entry.start_time) {
            t->last->next = node;
            t->last = node;
        } else if (e->start_time <= t->first->entry.start_time) {
            node->next = t->first;
            t->first = node;
        } else {
            stm_event_node *p = t->first;
            while (p->next && p->next->entry.start_time <= e->start_time)
                p = p->next;
            node->next = p->next;
            p->next = node;
        }
    } else {
        // Order 1 is the mirror image, sorting by falling end time, and the walk again passes
        // equal values.
        if (e->end_time <= t->last->entry.end_time) {
            t->last->next = node;
            t->last = node;
        } else if (e->end_time >= t->first->entry.end_time) {
            node->next = t->first;
            t->first = node;
        } else {
            stm_event_node *p = t->first;
            while (p->next && p->next->entry.end_time >= e->end_time)
                p = p->next;
            node->next = p->next;
            p->next = node;
        }
    }
    return ++t->count;
}

// ---------------------------------------------------------------- calendar

extern "C" int stm_cal_day_of_date(int year, int month, int day)
{
    // The limits keep the result inside the calendar: 38 years of 366 slots are 13908 bits, and
    // 435 words hold 13920.
    if (year < 2000 || year > 2037 || month < 1 || month > 12 || day < 1 || day > 31)
        return -1;
    static const int cum[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int doy = cum[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
    // Each year takes 366 slots, leap or not, so a year's start needs no leap-day count. 1 March
    // 2024 is 59 + 0 + 1 = 60 within the year and 60 + 366 * 24 = 8844 overall.
    return doy + 366 * (year - 2000);
}

extern "C" int stm_cal_day_of_time(uint32_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    // The day is taken in local time as orva_localtime_r gives it; a failed conversion returns -1,
    // which stm_cal_mark ignores.
    if (!orva_localtime_r(&tt, &tm))
        return -1;
    return stm_cal_day_of_date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

extern "C" void stm_cal_mark(uint32_t calendar[STM_CALENDAR_WORDS], uint32_t t)
{
    int b = stm_cal_day_of_time(t);
    // Times outside the covered years leave the calendar unchanged. Day 8844 goes to word 276, bit
    // 12.
    if (b >= 0 && b / 32 < STM_CALENDAR_WORDS)
        calendar[b / 32] |= 1u << (b % 32);
}

extern "C" int stm_cal_test(const uint32_t calendar[STM_CALENDAR_WORDS], int day)
{
    if (day < 0 || day / 32 >= STM_CALENDAR_WORDS)
        return 0;
    return (int)(calendar[day / 32] >> (day % 32) & 1);
}

extern "C" int stm_cal_merge(uint32_t *dst, const uint32_t *src, uint32_t first, uint32_t last)
{
    // Both word indexes are inclusive. Merging only adds days, so a day marked in dst stays
    // marked.
    if (!dst || !src || first > last || last >= STM_CALENDAR_WORDS)
        return -1;
    for (uint32_t i = first; i <= last; i++)
        dst[i] |= src[i];
    return 0;
}

extern "C" int stm_same_day_utc8(uint32_t a, uint32_t b)
{
    // Shifts both times by a fixed 8 hours (28800 s) and compares whole days, independently of the
    // local time used by the calendar. Thus 57599 is still day 0 and 57600 begins day 1. The
    // 64-bit sum keeps late 32-bit times from wrapping.
    return ((uint64_t)a + 28800) / 86400 == ((uint64_t)b + 28800) / 86400;
}

extern "C" int stm_diff_month(uint32_t a, uint32_t b)
{
    time_t ta = a, tb = b;
    struct tm x, y;
    // A time that cannot be converted counts as a different month.
    if (!orva_localtime_r(&ta, &x) || !orva_localtime_r(&tb, &y))
        return 1;
    return x.tm_year != y.tm_year || x.tm_mon != y.tm_mon;
}

// ---------------------------------------------------------------- header

extern "C" int stm_v1_copyright_ok(const sys_info *card, const sys_info *dev)
{
    // All 48 bytes are compared, including those behind the text's end, so two headers with the
    // same text but different padding do not match. 0 means equal.
    return card && dev && memcmp(card->copyright, dev->copyright, 48) == 0 ? 0 : -1;
}

extern "C" int stm_v1_header_access(const sys_info *card, int disk_id, const uint8_t dev_mac[6], int *writable)
{
    // There are three outcomes: -1 for a missing argument or unsupported major version, 0 with
    // writable 0 for a disk that may only be read, and 0 with writable 1. Callers must test both
    // values.
    if (!card || !writable)
        return -1;
    *writable = 0;
    if (card->ver_major != STM_V1_MAJOR && card->ver_major != STM_DEVICE_MAJOR) {
        STM_WARN("[STM]The content in disk was written by different version of storage.");
        STM_WARN("[STM]You can read out the data in disk, but have no permit to write until format the disk.");
        STM_WARN("[STM]disk version: %d.%d.%d", (int)card->ver_major, (int)card->ver_minor, (int)card->ver_patch);
        return -1;
    }
    // The formatter is compared for disk 1, the SD card (disk ids and kinds
    // differ: the card is a local disk of kind 0 whose id is 1).
    if (disk_id == 1) {
        // A missing device MAC is treated like a different one, so disk 1 then stays read-only.
        // Other disks skip this test.
        if (!dev_mac || memcmp(card->mac, dev_mac, 6) != 0) {
            STM_WARN("[STM]Only has read permission for the disk was formatted by other device.");
            return 0;
        }
    }
    *writable = 1;
    return 0;
}

extern "C" void stm_v1_backup_header(const sys_info *h, uint8_t out[STM_V1_BACKUP_HDR_SIZE])
{
    memset(out, 0, STM_V1_BACKUP_HDR_SIZE);
    uint8_t mem[STM_SYS_INFO_SIZE];
    stm_sys_info_to_mem(h, mem);
    stm_sys_info_to_card(h, out);
    // The card-order header is followed at byte 124 by a big-endian CRC. That CRC covers the
    // memory-order image, so it cannot be checked against the stored bytes directly.
    put_be32(out + STM_SYS_INFO_SIZE, stm_crc32(mem, sizeof mem));
}

extern "C" int stm_v1_backup_header_parse(const uint8_t in[STM_V1_BACKUP_HDR_SIZE], sys_info *out)
{
    bool any = false;
    // An area of nothing but zeros is taken as holding no backup and is refused before the CRC is
    // looked at.
    for (int i = 0; i < STM_V1_BACKUP_HDR_SIZE; i++)
        any |= in[i] != 0;
    if (!any)
        return -1;
    sys_info h;
    stm_sys_info_from_card(in, &h);
    uint8_t mem[STM_SYS_INFO_SIZE];
    // Goes back through the structure to the memory-order image, mirroring how
    // stm_v1_backup_header computed the CRC.
    stm_sys_info_to_mem(&h, mem);
    if (stm_crc32(mem, sizeof mem) != get_be32(in + STM_SYS_INFO_SIZE))
        return -1;
    // out may be null when only the check is wanted, and it is not touched on failure because
    // parsing goes into a local copy first.
    if (out)
        *out = h;
    return 0;
}

// ---------------------------------------------------------------- partition sanity

extern "C" int stm_v1_partition_sane(const partition_info *p, uint64_t file_size)
{
    if (!p)
        return -1;
    // An entry size of 0 is accepted along with the real one; any other size would put every slot
    // at the wrong offset.
    if (p->index_entry_size != STM_V1_ENTRY_SIZE && p->index_entry_size != 0)
        return -1;
    if (p->data_file_num == 0 || p->data_file_num > STM_V1_MAX_FILES || p->max_entries_per_file == 0)
        return -1;
    // The product is formed in 64 bits, so a count that overflowed 32 bits cannot match the stored
    // total by accident.
    if ((uint64_t)p->data_file_num * p->max_entries_per_file != p->total_event_entries)
        return -1;
    if (p->data_entry_offset < STM_PARTITION_SIZE)
        return -1;
    // The whole entry area must lie inside the file: 512 entries of 80 bytes, for example, need
    // 40960 bytes after data_entry_offset.
    if ((uint64_t)p->data_entry_offset + (uint64_t)p->total_event_entries * STM_V1_ENTRY_SIZE > file_size)
        return -1;
    // The file count itself is allowed, because stm_v1_rebuild stores one past the file in use.
    if (p->cur_file_id < 0 || (uint32_t)p->cur_file_id > p->data_file_num)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- predecessor

namespace {

void pred_swap_words(uint8_t *img)
{
    // Reverses each field in place according to its width, so running it twice restores the input.
    // Bytes 12 to 15 are left as they are, yet they are still covered by the partition's CRC.
    auto sw = [](uint8_t *p, int n) {
        for (int i = 0; i < n / 2; i++) {
            uint8_t t = p[i];
            p[i] = p[n - 1 - i];
            p[n - 1 - i] = t;
        }
    };
    for (int o : {0, 4, 8})
        sw(img + o, 4);
    for (int o : {16, 24, 32})
        sw(img + o, 8);
    for (int o = 40; o <= 64; o += 4)
        sw(img + o, 4);
    // The calendar's 435 words run from byte 68 to 1807, directly up to the CRC at 1808.
    for (int i = 0; i < STM_CALENDAR_WORDS; i++)
        sw(img + 68 + 4 * i, 4);
    for (int o : {1808, 1812, 1816, 1820})
        sw(img + o, 4);
}

// The values of one 56-byte entry. The conversion reads w[0] to w[7] as data offset, length,
// sequence, disk id, file id, entry id, start time and end time.
struct pred_entry {
    uint16_t magic;
    uint32_t w[8];      // words at 4 .. 32
    uint32_t crc;
    uint64_t event_type;
    uint32_t w48, w52;
};

// Card-order 56-byte entry -> values; CRC check over the memory image.
bool pred_entry_parse(const uint8_t *b, pred_entry *e, bool *crc_ok)
{
    e->magic = get_be16(b);
    for (int i = 0; i < 8; i++)
        e->w[i] = get_be32(b + 4 + 4 * i);
    e->crc = get_be32(b + 36);
    e->event_type = get_be64(b + 40);
    e->w48 = get_be32(b + 48);
    e->w52 = get_be32(b + 52);
    uint8_t mem[STM_PRED_ENTRY_SIZE];
    // Bytes 36 to 39 stay zero in the rebuilt image, because the CRC is taken with its own field
    // cleared.
    memset(mem, 0, sizeof mem);
    put_le16(mem, e->magic);
    // These two bytes belong to no parsed field but are covered by the CRC, so they are copied
    // over unswapped.
    memcpy(mem + 2, b + 2, 2);
    for (int i = 0; i < 8; i++)
        put_le32(mem + 4 + 4 * i, e->w[i]);
    put_le64(mem + 40, e->event_type);
    put_le32(mem + 48, e->w48);
    put_le32(mem + 52, e->w52);
    *crc_ok = stm_crc32(mem, sizeof mem) == e->crc;
    // The return value says nothing about the entry; the verdict is in *crc_ok.
    return true;
}

bool pred_sane(const stm_pred_partition &p, size_t size)
{
    if (p.data_file_num == 0 || p.data_file_num > STM_V1_MAX_FILES || p.max_entries_per_file == 0 ||
        p.max_entries_per_file > 65536)
        return false;
    // Both ends are computed in 64 bits from counts already limited above, then compared with the
    // image size. stm_pred_index_valid and stm_pred_convert index the image only after this test
    // passes.
    uint64_t finfo_end = (uint64_t)p.file_info_offset + (uint64_t)STM_V1_FILE_INFO_SIZE * p.data_file_num;
    uint64_t entries_end =
        (uint64_t)p.data_entry_offset + (uint64_t)STM_PRED_ENTRY_SIZE * p.data_file_num * p.max_entries_per_file;
    return p.file_info_offset >= STM_PRED_PARTITION_SIZE && p.data_entry_offset >= STM_PRED_PARTITION_SIZE &&
           finfo_end <= size && entries_end <= size;
}

} // namespace

extern "C" int stm_pred_partition_parse(const uint8_t *data, size_t size, stm_pred_partition *out)
{
    if (!data || size < STM_PRED_PARTITION_SIZE || !out)
        return -1;
    // Works on a copy, since the swap is done in place and the input is const.
    std::vector<uint8_t> mem(data, data + STM_PRED_PARTITION_SIZE);
    pred_swap_words(mem.data());
    // The CRC is checked in memory order, that is after the swap, and before anything is written
    // to out.
    if (stm_check_record_crc(mem.data(), mem.size(), 1808) != 0)
        return -1;
    const uint8_t *m = mem.data();
    out->enabled = get_le32(m);
    out->overlap_status = (int32_t)get_le32(m + 4);
    out->cur_file_id = (int32_t)get_le32(m + 8);
    out->total = get_le64(m + 16);
    out->avail = get_le64(m + 24);
    out->capacity = get_le64(m + 32);
    out->index_file_size = get_le32(m + 40);
    out->index_entry_size = get_le32(m + 44);
    out->data_file_size = get_le32(m + 48);
    out->data_file_num = get_le32(m + 52);
    out->file_info_offset = get_le32(m + 56);
    out->data_entry_offset = get_le32(m + 60);
    out->max_entries_per_file = get_le32(m + 64);
    for (int i = 0; i < STM_CALENDAR_WORDS; i++)
        out->calendar[i] = get_le32(m + 68 + 4 * i);
    out->crc = get_le32(m + 1808);
    out->file_in_use[0] = (int32_t)get_le32(m + 1812);
    out->file_in_use[1] = (int32_t)get_le32(m + 1816);
    out->overlap_time = get_le32(m + 1820);
    return 0;
}

extern "C" int stm_pred_index_valid(const uint8_t *img, size_t size)
{
    stm_pred_partition p;
    if (stm_pred_partition_parse(img, size, &p) != 0 || !pred_sane(p, size))
        return -1;
    // Checks every slot, not only those the file records count, and one entry with a bad CRC
    // rejects the whole index.
    for (uint64_t i = 0; i < (uint64_t)p.data_file_num * p.max_entries_per_file; i++) {
        const uint8_t *b = img + p.data_entry_offset + i * STM_PRED_ENTRY_SIZE;
        if (stm_event_slot_is_blank(b))
            continue;
        // Slots never written may hold plain zeros instead of the blank magic; they contain no
        // entry, so their CRC is not tested.
        bool all_zero = true;
        for (int k = 0; k < STM_PRED_ENTRY_SIZE && all_zero; k++)
            all_zero = b[k] == 0;
        if (all_zero)
            continue;
        pred_entry e;
        bool ok = false;
        pred_entry_parse(b, &e, &ok);
        if (!ok)
            return -1;
    }
    return 0;
}

extern "C" int stm_pred_convert(const uint8_t *img, size_t size, uint32_t block_infos, uint32_t blocks, uint8_t **out,
                                size_t *out_size)
{
    // Builds a complete index image in a new buffer, which the caller must release with free; out
    // and out_size are set only on success. Entry CRCs are not tested here, which is the job of
    // stm_pred_index_valid.
    if (!out || !out_size)
        return -1;
    stm_pred_partition q;
    if (stm_pred_partition_parse(img, size, &q) != 0 || !pred_sane(q, size)) {
        STM_ERR("[STM]partition info read failed, stop tranform");
        return -1;
    }
    const uint32_t n = q.data_file_num, m = q.max_entries_per_file;
    partition_info p;
    // Fields with no counterpart in the source, such as the block offsets and picture file count,
    // stay zero, and the CRC covers them.
    memset(&p, 0, sizeof p);
    p.enabled = q.enabled;
    p.overlap_status = q.overlap_status;
    p.cur_file_id = q.cur_file_id;
    p.space_info.total = q.total;
    p.space_info.avail = q.avail;
    p.space_info.capacity = q.capacity;
    p.index_file_size = q.index_file_size;
    p.index_entry_size = STM_V1_ENTRY_SIZE;
    p.data_file_size = q.data_file_size;
    p.data_file_num = n;
    p.block_info_num = block_infos;
    p.index_block_num = blocks;
    p.max_entries_per_file = 256;
    // The new layout reserves 256 slots per file whatever the source allowed, so 4 files give 1024
    // slots. The copying loops stop when these are used up.
    p.total_event_entries = n * 256;
    p.data_entry_offset = STM_V1_DATA_ENTRY_OFFSET;
    memcpy(p.calendar, q.calendar, sizeof p.calendar);
    p.file_in_use[0] = q.file_in_use[0];
    p.file_in_use[1] = q.file_in_use[1];
    p.overlap_time = q.overlap_time;
    stm_partition_set_crc(&p);
    size_t total = STM_V1_DATA_ENTRY_OFFSET + (size_t)p.total_event_entries * STM_V1_ENTRY_SIZE;
    // Zeroed memory matters: only the partition record and the entry slots are written below, and
    // the space between them stays zero.
    uint8_t *buf = (uint8_t *)calloc(1, total);
    if (!buf) {
        STM_ERR("[STM]malloc failed");
        return -1;
    }
    stm_partition_to_card(&p, buf);
    uint32_t first = 0;
    if (q.overlap_status == 1 || q.overlap_status == 2) {
        // Once files have been reused, the oldest one is at cur_file_id. The remainder handles a
        // value equal to the file count, so with 4 files 4 becomes 0; a negative value is taken as
        // 0.
        first = (uint32_t)((q.cur_file_id < 0 ? 0 : q.cur_file_id)) % n;
        STM_INFO("[STM]overlap sdcard, cur file id: %d, oldest event entry pos: %d", (int)q.cur_file_id,
                 (int)(first * m));
    }
    uint32_t pos = 0;
    for (uint32_t k = 0; k < n && pos < p.total_event_entries; k++) {
        uint32_t f = (first + k) % n;
        stm_file_info fi;
        stm_file_info_from_card(img + q.file_info_offset + (size_t)f * STM_V1_FILE_INFO_SIZE, &fi);
        // The count is capped at the slots a file has, so a larger value cannot lead into the next
        // file's entries.
        uint32_t cnt = fi.entry_count < m ? fi.entry_count : m;
        for (uint32_t j = 0; j < cnt && pos < p.total_event_entries; j++) {
            const uint8_t *b = img + q.data_entry_offset + ((size_t)f * m + j) * STM_PRED_ENTRY_SIZE;
            pred_entry e;
            bool ok = false;
            pred_entry_parse(b, &e, &ok);
            // A zero start time ends this file's entries, and the loop moves on to the next file.
            if (e.w[6] == 0)   // start time
                break;
            STM_LOG(LOG_LEVEL_BASE, "[STM]event node file id: %d, start: %ld, end: %ld, event type: %lld", (int)e.w[4],
                    (long)e.w[6], (long)e.w[7], (long long)e.event_type);
            stm_v1_entry ne;
            memset(&ne, 0, sizeof ne);
            ne.magic = e.magic;
            ne.data_offset = e.w[0];
            ne.length = e.w[1];
            ne.seq = e.w[2];
            ne.disk_id = e.w[3];
            ne.file_id = e.w[4];
            ne.entry_id = e.w[5];
            // The position is the new slot, not the old one: entries are packed oldest file first
            // without gaps, while the ids, times and data offset are kept.
            ne.position = pos;
            ne.start_time = e.w[6];
            ne.end_time = e.w[7];
            // The source holds an event type number, the new entry a bit mask, so type 5 becomes
            // 0x20. Types from 64 up leave the mask empty.
            if (e.event_type < 64)
                ne.mask_low = 1ull << e.event_type;
            stm_v1_entry_set_crc(&ne);
            stm_v1_entry_to_card(&ne, buf + STM_V1_DATA_ENTRY_OFFSET + (size_t)pos * STM_V1_ENTRY_SIZE);
            pos++;
        }
    }
    // The remaining slots need the blank magic and its CRC, because zeroed memory would not read
    // as blank. One prepared image serves them all.
    uint8_t blank[STM_V1_ENTRY_SIZE];
    stm_v1_entry_blank_card(blank);
    for (; pos < p.total_event_entries; pos++)
        memcpy(buf + STM_V1_DATA_ENTRY_OFFSET + (size_t)pos * STM_V1_ENTRY_SIZE, blank, sizeof blank);
    *out = buf;
    *out_size = total;
    return 0;
}
