// The store's on-card records: images, byte-order swaps, CRC-32.
#include "storage/card/stm_records.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"

namespace {

// Converts the store's records between structs, little-endian memory images and card images, and
// protects them with a CRC-32. Writing turns a struct into its memory image and swaps the
// multi-byte fields in place; reading swaps a local copy and parses it. Partition and event CRCs
// are taken over the memory image with the CRC field as zero, so they must be set after the last
// field change and before the card image is made. Picture headers skip the memory image. The
// default header is kept here as one shared object.
struct Field {
    uint16_t off;
    uint8_t width;
};

// Converted fields of each record; every other byte is raw.
constexpr Field k_sys_fields[] = {{64, 4}, {68, 4}, {72, 4}, {76, 4}, {88, 4}, {92, 4}, {96, 4},
                                  {100, 4}, {104, 4}, {108, 4}, {112, 4}, {116, 4}, {120, 4}};
// Offsets 44 to 67 are absent because they are the same in both images: byte fields, the MAC and
// the event mask, which is big-endian already in memory form.
constexpr Field k_entry_fields[] = {{0, 2},  {2, 2},  {4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 4}, {24, 4},
                                    {28, 4}, {32, 4}, {36, 4}, {40, 4}, {68, 2}, {70, 2}, {72, 4}, {76, 4}};
// The 16 magic bytes and the filler after offset 24 stay raw.
constexpr Field k_pic_fields[] = {{16, 4}, {20, 4}};

// Reverses w bytes in place; for w = 4 it exchanges 0 with 3 and 1 with 2. Doing it twice restores
// the input, which is why one swap function serves both directions.
void swap_bytes(uint8_t *p, unsigned w)
{
    for (unsigned i = 0; i < w / 2; i++) {
        uint8_t t = p[i];
        p[i] = p[w - 1 - i];
        p[w - 1 - i] = t;
    }
}

// N comes from the table itself, so adding a field to a table needs no change here.
template <size_t N> void swap_fields(uint8_t *img, const Field (&f)[N])
{
    for (const Field &x : f)
        swap_bytes(img + x.off, x.width);
}

// Eight tables: g_table[0] the byte-at-a-time one, g_table[k] a byte's
// contribution k bytes ahead of the register's end, so the CRC walks eight
// bytes per step (a card check runs it over every slot of both index files).
uint32_t g_table[8][256];
// Lets concurrent first callers wait until the tables are complete.
std::once_flag g_table_once;

void build_table()
{
    // Shifts each byte value through the register, highest bit first. For v = 1 the set bit
    // reaches the top after seven shifts, and the eighth leaves the polynomial itself, so
    // g_table[0][1] is 0x04C11DB7.
    for (uint32_t v = 0; v < 256; v++) {
        uint32_t r = v << 24;
        for (int i = 0; i < 8; i++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        g_table[0][v] = r;
    }
    // Each table is the one before it advanced by one zero byte, so they must be built in rising
    // order. For example g_table[1][1] = 0xC11DB700 ^ g_table[0][4] (0x130476DC) = 0xD219C1DC.
    for (int k = 1; k < 8; k++)
        for (uint32_t v = 0; v < 256; v++)
            g_table[k][v] = (g_table[k - 1][v] << 8) ^ g_table[0][g_table[k - 1][v] >> 24];
}

// All zero until stm_init_sys_info_defaults fills it.
sys_info g_default_sys;

// Reads each field from a fixed offset instead of copying the struct, so padding and host byte
// order do not matter. Offsets have to match stm_event_entry_to_mem.
void parse_entry_mem(const uint8_t *m, event_entry *e)
{
    e->magic = get_le16(m);
    e->reserved2 = get_le16(m + 2);
    e->reserved4 = get_le32(m + 4);
    e->data_size = get_le32(m + 8);
    e->seq = get_le32(m + 12);
    e->kind = get_le32(m + 16);
    e->file_id = get_le32(m + 20);
    e->entry_id = get_le32(m + 24);
    e->position = get_le32(m + 28);
    e->start_time = get_le32(m + 32);
    e->end_time = get_le32(m + 36);
    e->crc = get_le32(m + 40);
    memcpy(e->reserved44, m + 44, 4);
    // The one big-endian number of this image; its writer uses put_be64, and the two must change
    // together.
    e->event_mask = get_be64(m + 48);
    e->reserved56 = m[56];
    e->has_pic = m[57];
    e->reserved58 = m[58];
    e->timed = m[59];
    memcpy(e->reserved60, m + 60, 2);
    memcpy(e->mac, m + 62, 6);
    e->pic_file_id = get_le16(m + 68);
    e->pic_ext_size = get_le16(m + 70);
    e->pic_offset = get_le32(m + 72);
    e->pic_length = get_le32(m + 76);
}

void parse_partition_mem(const uint8_t *m, partition_info *p)
{
    p->enabled = get_le32(m);
    p->overlap_status = (int32_t)get_le32(m + 4);
    p->cur_file_id = (int32_t)get_le32(m + 8);
    memcpy(p->reserved12, m + 12, 4);
    p->space_info.total = get_le64(m + 16);
    p->space_info.avail = get_le64(m + 24);
    p->space_info.capacity = get_le64(m + 32);
    // Twelve consecutive words at 40 to 87. The order of this list is the layout, and
    // stm_partition_to_mem repeats it.
    uint32_t *w[] = {&p->index_file_size,  &p->index_entry_size,  &p->data_file_size,       &p->data_file_num,
                     &p->pic_file_num,     &p->block_info_num,    &p->index_block_num,      &p->block_info_offset,
                     &p->block_data_offset, &p->data_entry_offset, &p->max_entries_per_file, &p->total_event_entries};
    for (size_t i = 0; i < 12; i++)
        *w[i] = get_le32(m + 40 + 4 * i);
    memcpy(p->reserved88, m + 88, 8);
    // The calendar has to end where the CRC starts: from 96 to 1836 there is room for 435 words.
    for (int i = 0; i < STM_CALENDAR_WORDS; i++)
        p->calendar[i] = get_le32(m + 96 + 4 * i);
    p->crc = get_le32(m + 1836);
    p->file_in_use[0] = (int32_t)get_le32(m + 1840);
    p->file_in_use[1] = (int32_t)get_le32(m + 1844);
    p->overlap_time = get_le32(m + 1848);
    memcpy(p->reserved1852, m + 1852, 4);
}

void parse_sys_mem(const uint8_t *m, sys_info *s)
{
    memcpy(s->copyright, m, 48);
    memcpy(s->software, m + 48, 16);
    s->ver_major = get_le32(m + 64);
    s->ver_minor = get_le32(m + 68);
    s->ver_patch = get_le32(m + 72);
    s->ver_date = get_le32(m + 76);
    memcpy(s->mac, m + 80, 6);
    memcpy(s->zero, m + 86, 2);
    // Nine words at 88 to 123, in the same order as in stm_sys_info_to_mem.
    uint32_t *w[] = {&s->format_word88,  &s->format_word92,  &s->index_backend,    &s->format_word100, &s->sys00_len,
                     &s->partition_len,  &s->file_entry_size, &s->event_entry_size, &s->gop_entry_size};
    for (size_t i = 0; i < 9; i++)
        *w[i] = get_le32(m + 88 + 4 * i);
}

// Fills the rest of the field with zeros, so "Storage" in 16 bytes is followed by nine. A text of
// n bytes or more is cut and has no terminator, so readers must go by the field size.
void copy_text(char *dst, size_t n, const char *src)
{
    memset(dst, 0, n);
    size_t l = strnlen(src, n);
    memcpy(dst, src, l);
}

} // namespace

// Takes and returns the bare register, without the starting or final inversion, so a record can be
// fed in several pieces by passing each result to the next call.
extern "C" uint32_t stm_crc32_update(uint32_t reg, const void *data, size_t length)
{
    std::call_once(g_table_once, build_table);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const auto &t = g_table;
    for (; length >= 8; length -= 8, p += 8) {
        // The register is folded into the first four bytes. The first byte still has seven bytes
        // behind it and therefore uses t[7]; the last has none and uses t[0].
        uint32_t hi = reg ^ get_be32(p), lo = get_be32(p + 4);
        reg = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
              t[3][lo >> 24] ^ t[2][(lo >> 16) & 0xFF] ^ t[1][(lo >> 8) & 0xFF] ^ t[0][lo & 0xFF];
    }
    // Handles the up to seven bytes left over. The result is the same as walking the whole input
    // this way.
    for (; length > 0; length--, p++)
        reg = t[0][((reg >> 24) ^ *p) & 0xFF] ^ (reg << 8);
    return reg;
}

// Starts from all ones and inverts at the end; a length of 0 therefore gives 0.
extern "C" uint32_t stm_crc32(const void *data, size_t length)
{
    return ~stm_crc32_update(0xFFFFFFFFu, data, length);
}

extern "C" int stm_check_record_crc(const void *record, size_t length, uint64_t crc_offset)
{
    // All four CRC bytes must lie inside the record. With a length of 80, offset 76 is the last
    // accepted, since 76 + 3 = 79, while 77 reaches 80 and is refused.
    if (!record || crc_offset + 3 >= length)
        return -1;
    const uint8_t *r = static_cast<const uint8_t *>(record);
    uint32_t stored = get_le32(r + crc_offset);
    static const uint8_t zero[4] = {0, 0, 0, 0};
    // Three runs replace the stored CRC by four zero bytes without changing the record, which
    // matches the setters that zero the field before hashing. For 80 bytes with the CRC at 40 the
    // runs cover 40, 4 and 36 bytes.
    uint32_t reg = stm_crc32_update(0xFFFFFFFFu, r, (size_t)crc_offset);
    reg = stm_crc32_update(reg, zero, 4);
    reg = stm_crc32_update(reg, r + crc_offset + 4, length - (size_t)crc_offset - 4);
    return ~reg == stored ? 0 : -1;
}

extern "C" void stm_swap_sys_info(uint8_t img[STM_SYS_INFO_SIZE]) { swap_fields(img, k_sys_fields); }
extern "C" void stm_swap_event_entry(uint8_t img[STM_EVENT_ENTRY_SIZE]) { swap_fields(img, k_entry_fields); }
extern "C" void stm_swap_pic_header(uint8_t img[STM_PIC_HEADER_SIZE]) { swap_fields(img, k_pic_fields); }

// The size fields at 16, 24 and 32 are reversed as whole 8-byte numbers. Bytes 12 to 15, 88 to 95
// and those from 1852 on are raw and left alone.
extern "C" void stm_swap_partition(uint8_t img[STM_PARTITION_SIZE])
{
    for (unsigned off : {0u, 4u, 8u})
        swap_bytes(img + off, 4);
    for (unsigned off : {16u, 24u, 32u})
        swap_bytes(img + off, 8);
    for (unsigned off = 40; off < 88; off += 4)
        swap_bytes(img + off, 4);
    for (unsigned off = 96; off < 1852; off += 4)   // calendar, CRC, file_in_use, overlap_time
        swap_bytes(img + off, 4);
}

extern "C" void stm_sys_info_to_mem(const sys_info *s, uint8_t m[STM_SYS_INFO_SIZE])
{
    memcpy(m, s->copyright, 48);
    memcpy(m + 48, s->software, 16);
    put_le32(m + 64, s->ver_major);
    put_le32(m + 68, s->ver_minor);
    put_le32(m + 72, s->ver_patch);
    put_le32(m + 76, s->ver_date);
    memcpy(m + 80, s->mac, 6);
    memcpy(m + 86, s->zero, 2);
    const uint32_t w[] = {s->format_word88,  s->format_word92,  s->index_backend,    s->format_word100, s->sys00_len,
                          s->partition_len,  s->file_entry_size, s->event_entry_size, s->gop_entry_size};
    for (size_t i = 0; i < 9; i++)
        put_le32(m + 88 + 4 * i, w[i]);
}

// Reserved bytes are written too. The CRC functions pass an uninitialized buffer and hash all of
// it, so a field left out here would make the CRC depend on stack contents.
extern "C" void stm_partition_to_mem(const partition_info *p, uint8_t m[STM_PARTITION_SIZE])
{
    put_le32(m, p->enabled);
    put_le32(m + 4, (uint32_t)p->overlap_status);
    put_le32(m + 8, (uint32_t)p->cur_file_id);
    memcpy(m + 12, p->reserved12, 4);
    put_le64(m + 16, p->space_info.total);
    put_le64(m + 24, p->space_info.avail);
    put_le64(m + 32, p->space_info.capacity);
    // Same order as the pointer list in parse_partition_mem; a change in one alone would exchange
    // fields on reading.
    const uint32_t w[] = {p->index_file_size,  p->index_entry_size,  p->data_file_size,       p->data_file_num,
                          p->pic_file_num,     p->block_info_num,    p->index_block_num,      p->block_info_offset,
                          p->block_data_offset, p->data_entry_offset, p->max_entries_per_file, p->total_event_entries};
    for (size_t i = 0; i < 12; i++)
        put_le32(m + 40 + 4 * i, w[i]);
    memcpy(m + 88, p->reserved88, 8);
    for (int i = 0; i < STM_CALENDAR_WORDS; i++)
        put_le32(m + 96 + 4 * i, p->calendar[i]);
    put_le32(m + 1836, p->crc);
    put_le32(m + 1840, (uint32_t)p->file_in_use[0]);
    put_le32(m + 1844, (uint32_t)p->file_in_use[1]);
    put_le32(m + 1848, p->overlap_time);
    memcpy(m + 1852, p->reserved1852, 4);
}

// Inverse of parse_entry_mem, covering bytes 0 to 79 without a gap, which the CRC functions rely
// on because their buffer starts uninitialized.
extern "C" void stm_event_entry_to_mem(const event_entry *e, uint8_t m[STM_EVENT_ENTRY_SIZE])
{
    put_le16(m, e->magic);
    put_le16(m + 2, e->reserved2);
    put_le32(m + 4, e->reserved4);
    put_le32(m + 8, e->data_size);
    put_le32(m + 12, e->seq);
    put_le32(m + 16, e->kind);
    put_le32(m + 20, e->file_id);
    put_le32(m + 24, e->entry_id);
    put_le32(m + 28, e->position);
    put_le32(m + 32, e->start_time);
    put_le32(m + 36, e->end_time);
    put_le32(m + 40, e->crc);
    memcpy(m + 44, e->reserved44, 4);
    put_be64(m + 48, e->event_mask);
    m[56] = e->reserved56;
    m[57] = e->has_pic;
    m[58] = e->reserved58;
    m[59] = e->timed;
    memcpy(m + 60, e->reserved60, 2);
    memcpy(m + 62, e->mac, 6);
    put_le16(m + 68, e->pic_file_id);
    put_le16(m + 70, e->pic_ext_size);
    put_le32(m + 72, e->pic_offset);
    put_le32(m + 76, e->pic_length);
}

extern "C" void stm_sys_info_to_card(const sys_info *in, uint8_t out[STM_SYS_INFO_SIZE])
{
    stm_sys_info_to_mem(in, out);
    stm_swap_sys_info(out);
}

extern "C" void stm_sys_info_from_card(const uint8_t in[STM_SYS_INFO_SIZE], sys_info *out)
{
    uint8_t m[STM_SYS_INFO_SIZE];
    // The swap works in place and the input is const, so it runs on a copy.
    memcpy(m, in, sizeof m);
    stm_swap_sys_info(m);
    parse_sys_mem(m, out);
}

// Writes p->crc as it stands. Call stm_partition_set_crc after the last change, or the card gets a
// stale CRC.
extern "C" void stm_partition_to_card(const partition_info *in, uint8_t out[STM_PARTITION_SIZE])
{
    stm_partition_to_mem(in, out);
    stm_swap_partition(out);
}

extern "C" void stm_partition_from_card(const uint8_t in[STM_PARTITION_SIZE], partition_info *out)
{
    uint8_t m[STM_PARTITION_SIZE];
    memcpy(m, in, sizeof m);
    stm_swap_partition(m);
    parse_partition_mem(m, out);
}

extern "C" void stm_event_entry_to_card(const event_entry *in, uint8_t out[STM_EVENT_ENTRY_SIZE])
{
    stm_event_entry_to_mem(in, out);
    stm_swap_event_entry(out);
}

// Neither the magic nor the CRC is tested here; the caller checks the parsed entry with
// stm_event_entry_check_crc.
extern "C" void stm_event_entry_from_card(const uint8_t in[STM_EVENT_ENTRY_SIZE], event_entry *out)
{
    uint8_t m[STM_EVENT_ENTRY_SIZE];
    memcpy(m, in, sizeof m);
    stm_swap_event_entry(m);
    parse_entry_mem(m, out);
}

// Writes the two numbers big-endian directly, giving 16 + 4 + 4 + 40 = 64 bytes. The CRC is taken
// from the struct, not computed.
extern "C" void stm_pic_header_to_card(const pic_header *in, uint8_t out[STM_PIC_HEADER_SIZE])
{
    memcpy(out, in->magic, 16);
    put_be32(out + 16, in->pic_id);
    put_be32(out + 20, in->crc);
    memcpy(out + 24, in->zero, 40);
}

extern "C" void stm_pic_header_from_card(const uint8_t in[STM_PIC_HEADER_SIZE], pic_header *out)
{
    memcpy(out->magic, in, 16);
    out->pic_id = get_be32(in + 16);
    out->crc = get_be32(in + 20);
    memcpy(out->zero, in + 24, 40);
}

extern "C" void stm_partition_set_crc(partition_info *p)
{
    uint8_t m[STM_PARTITION_SIZE];
    // The old CRC would otherwise be hashed with the rest, and the check, which assumes zeros
    // there, would fail.
    p->crc = 0;
    stm_partition_to_mem(p, m);
    p->crc = stm_crc32(m, sizeof m);
}

// Rebuilds the image from the struct, so it tests the values now in memory, and a field changed
// since the last stm_partition_set_crc fails.
extern "C" int stm_partition_check_crc(const partition_info *p)
{
    uint8_t m[STM_PARTITION_SIZE];
    stm_partition_to_mem(p, m);
    return stm_check_record_crc(m, sizeof m, STM_PARTITION_CRC_OFF);
}

extern "C" void stm_event_entry_set_crc(event_entry *e)
{
    uint8_t m[STM_EVENT_ENTRY_SIZE];
    // Zeroed for the same reason as in stm_partition_set_crc.
    e->crc = 0;
    stm_event_entry_to_mem(e, m);
    e->crc = stm_crc32(m, sizeof m);
}

extern "C" int stm_event_entry_check_crc(const event_entry *e)
{
    uint8_t m[STM_EVENT_ENTRY_SIZE];
    stm_event_entry_to_mem(e, m);
    return stm_check_record_crc(m, sizeof m, STM_EVENT_CRC_OFF);
}

// The CRC comes last because it covers the magic; a blank entry therefore passes
// stm_event_entry_check_crc like a used one.
extern "C" void stm_event_entry_blank(event_entry *e)
{
    memset(e, 0, sizeof *e);
    e->magic = STM_EVENT_MAGIC_BLANK;
    stm_event_entry_set_crc(e);
}

extern "C" void stm_event_entry_blank_card(uint8_t out[STM_EVENT_ENTRY_SIZE])
{
    event_entry e;
    stm_event_entry_blank(&e);
    stm_event_entry_to_card(&e, out);
}

// Both bytes are equal, so the test needs no swap and reads the same in either byte order. It
// looks at the magic alone and does not verify the CRC.
extern "C" int stm_event_slot_is_blank(const uint8_t card[STM_EVENT_ENTRY_SIZE])
{
    return card[0] == 0x77 && card[1] == 0x77;
}

extern "C" void stm_init_sys_info_defaults(void)
{
    sys_info *s = &g_default_sys;
    memset(s, 0, sizeof *s);
    // The copyright of "/brand_spec/info" cut to the 48 bytes the header has.
    BrandSpecInfo brand;
    memset(&brand, 0, sizeof brand);
    if (ds_read("/brand_spec/info", &brand, sizeof brand) > 0) {
        // The stored bytes may lack a terminator, so one is forced before they are used as a
        // string.
        brand.copyright[sizeof brand.copyright - 1] = 0;
        copy_text(s->copyright, sizeof s->copyright, brand.copyright);
    }
    copy_text(s->software, sizeof s->software, "Storage");
    s->ver_major = 2;
    s->ver_minor = 0;
    s->ver_patch = 0;
    s->ver_date = 20241224;
    uint8_t zt[6];
    // Only a complete 6-byte read is taken; otherwise the MAC stays zero rather than partly
    // filled.
    if (ds_read(ZT_MANAGE_INFO_PATH, zt, sizeof zt) == (int)sizeof zt)
        memcpy(s->mac, zt, 6);
    s->format_word88 = 15;
    s->format_word92 = 3;
    s->index_backend = 0;
    s->format_word100 = 2;
    // These sizes describe the record layouts in the header itself, so they follow the constants
    // used by the converters.
    s->sys00_len = STM_SYS_INFO_SIZE;
    s->partition_len = STM_PARTITION_SIZE;
    s->file_entry_size = 24;
    s->event_entry_size = STM_EVENT_ENTRY_SIZE;
    s->gop_entry_size = 0;
}

// Hands out the shared object, not a copy, so a later run of the defaults shows through the
// pointer.
extern "C" const sys_info *stm_get_default_sys_info(void)
{
    return &g_default_sys;
}

// Ids 1 and 2 map to slots 0 and 1. The pointer leads into the shared disk manager and no lock is
// taken here, so writes through it take effect there at once.
extern "C" sys_info *stm_get_disk_sys_info(int disk_id)
{
    if (!g_disk_manager || (disk_id != 1 && disk_id != 2))
        return nullptr;
    return &g_disk_manager->sys[disk_id - 1];
}

extern "C" void stm_partition_show(const partition_info *p)
{
    if (!p)
        return;
    STM_INFO("********* partition ***********");
    STM_INFO(" enabled: %s", p->enabled ? "true" : "false");
    STM_INFO(" overlap_status: %d", p->overlap_status);
    STM_INFO(" cur_file_id: %d", p->cur_file_id);
    STM_INFO(" file_in_use: %d", p->file_in_use[0]);
    STM_INFO(" overlap_time: %u", p->overlap_time);
    // Sizes are kept in bytes and divided down for the log, so 1536 prints as 1.
    STM_INFO(" space_info.capacity: %llu kbytes", (unsigned long long)(p->space_info.capacity / 1024));
    STM_INFO(" space_info.avail: %llu kbytes", (unsigned long long)(p->space_info.avail / 1024));
    STM_INFO(" space_info.total: %llu kbytes", (unsigned long long)(p->space_info.total / 1024));
    STM_INFO(" layout.index: filesize:%d kbyte, entry_size:%d", (int)(p->index_file_size / 1024), (int)p->index_entry_size);
    STM_INFO(" layout.data: filesize:%d kbyte:%d", (int)(p->data_file_size / 1024), (int)p->data_file_num);
    STM_INFO(" max entries per file: %d", (int)p->max_entries_per_file);
    STM_INFO(" ******* files_info ********");
    STM_INFO(" index_file_size: %u index_entry_size: %u data_file_size: %u data_file_num: %u", p->index_file_size,
             p->index_entry_size, p->data_file_size, p->data_file_num);
    STM_INFO(" pic_file_num: %u block_info_num: %u index_block_num: %u block_info_offset: %u", p->pic_file_num,
             p->block_info_num, p->index_block_num, p->block_info_offset);
    STM_INFO(" block_data_offset: %u data_entry_offset: %u max_entries_per_file: %u total_event_entries: %u",
             p->block_data_offset, p->data_entry_offset, p->max_entries_per_file, p->total_event_entries);
    STM_INFO("********* partition ***********");
}

// Returns what snprintf returns: the length the full text needs, so a value of size or more means
// that out was cut.
extern "C" int stm_event_entry_format(const event_entry *e, char *out, size_t size)
{
    char bits[25];
    // Shows the low 24 bits of the mask with bit 23 leftmost: a mask of 5 gives 21 zeros followed
    // by "101". Higher bits are not printed.
    for (int i = 0; i < 24; i++)
        bits[i] = (e->event_mask >> (23 - i)) & 1 ? '1' : '0';
    bits[24] = 0;
    return snprintf(out, size, "(%u, %u, %u) mp4(%u-%u,%5u, %s) (%s) pic(%u, %u, %u, %u, %u)", e->seq, e->entry_id,
                    e->position, e->start_time, e->end_time, e->end_time - e->start_time, bits,
                    e->timed ? "tim" : "det", e->has_pic, e->pic_file_id, e->pic_ext_size, e->pic_offset,
                    e->pic_length);
}
