// The user-configuration image: packing the configuration area into texts,
// the image's compression and encryption, its two copies in flash, the save
// job and the start-up load.
#include "core/usrcfg/usr_cfg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <mbedtls/platform_util.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_log.h"
#include "core/flash/flash.h"
#include "core/sslapi/sslapi.h"
#include "platform/bytes.h"
#include "platform/idle_worker.h"
#include "platform/jso.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

namespace {

// The IV is product data like the key, but it is the same for every image
// of every device, so it lives in the program.
const uint8_t k_config_des_iv[8] = {0xb0, 0xd1, 0xad, 0x32, 0xf5, 0x28, 0xc7, 0x32};

// No configuration comes near this once uncompressed; a header claiming
// more is not ours.
constexpr uint32_t kMaxUncompressed = 16u * 1024 * 1024;

// Three 32-bit little-endian header fields: the number of texts, the compressed length without its
// padding, and the limit for the uncompressed texts. The header itself stays unencrypted, so these
// can be read before the key is needed.
constexpr uint32_t kOffCount = 16;
constexpr uint32_t kOffCompressed = 20;
constexpr uint32_t kOffArea = 24;

// ---- the key

std::mutex g_key_lock;
// Both variables are guarded by g_key_lock. The bytes in g_key count only while this flag is set,
// because a failed key read may leave some of them half written.
bool g_key_loaded;
uint8_t g_key[8];

// Exactly 2n hex digits (trailing white space of a text file aside).
int hex_str_to_bytes(const char *text, size_t len, uint8_t *out, size_t n)
{
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' ||
                       text[len - 1] == '\t'))
        len--;
    if (len != 2 * n)
        return -1;
    // Two digits make one byte: "3f" gives hi 3 and lo 15, so 3 << 4 | 15 is 0x3f. A bad digit
    // stops the loop with the earlier bytes already stored, so callers must ignore `out` on -1.
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit_value((unsigned char)(text[2 * i])), lo = hex_digit_value((unsigned char)(text[2 * i + 1]));
        if (hi < 0 || lo < 0)
            return -1;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

// Reads the key file. The log never shows the key, only what went wrong.
int get_encrypt_key(uint8_t key[8])
{
    std::string path = orva_path(std::string(USR_CFG_KEY_PATH));
    struct stat st;
    int have = stat(path.c_str(), &st) == 0;
    // The size decides how much is allocated below, so it is bounded first. A normal file is 16
    // digits plus perhaps a line end; the limit leaves room for more trailing white space.
    if (!have || st.st_size <= 0 || st.st_size > 4096) {
        DS_LOG_FN("get_encrypt_key", 3, "[DS]fw_size[%d] error", have ? static_cast<int>(st.st_size) : -1);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        DS_LOG_FN("get_encrypt_key", 3, "[DS]open file [%s] failed,([%d] %s)", USR_CFG_KEY_PATH, e, std::strerror(e));
        return -1;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    // A short read counts as failure, so a truncated key is not taken for a whole one.
    if (got != static_cast<ssize_t>(text.size())) {
        DS_LOG_FN("get_encrypt_key", 3, "[DS]read [%zd] bytes of [%zu]", got, text.size());
        return -1;
    }
    if (hex_str_to_bytes(text.data(), text.size(), key, 8) != 0) {
        DS_LOG_FN("get_encrypt_key", 3, "[DS]hex str to bytes error");
        DS_LOG_FN("get_encrypt_key", 3, "[DS]read s_encrypt_key from path error");
        return -1;
    }
    return 0;
}

// ---- the copies

int flash_read_uc(void *buf, uint32_t len, uint32_t offset)
{
    return flash_read_user_config(buf, len, offset);
}
int flash_write_uc(const void *buf, uint32_t len, uint32_t offset)
{
    return flash_write_user_config(buf, len, offset);
}
uint32_t flash_size_uc(void)
{
    return flash_get_user_config_size();
}
const usr_cfg_flash_ops k_flash_ops = {.read = flash_read_uc, .write = flash_write_uc, .size = flash_size_uc};
// Not null: usr_cfg_set_flash_ops puts the default table back when it is given null. The table is
// used by pointer, so a replacement must stay alive as long as it is set.
const usr_cfg_flash_ops *g_ops = &k_flash_ops;

// Serialises every read and write of the partition by this file.
std::mutex g_uc_lock;

// Matches the calloc in alloc_zeroed. Memory released from a Buf, as usr_cfg_unpack does, must
// therefore go to free and not to delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Buf = std::unique_ptr<uint8_t, FreeDeleter>;

// A length of 0 still allocates one byte, so a null result means only that memory ran out.
Buf alloc_zeroed(size_t n)
{
    return Buf(static_cast<uint8_t *>(std::calloc(1, n ? n : 1)));
}

// The copies lie back to back: copy 0 starts at offset 0 and copy 1 at `size`. `size` must be
// usr_cfg_copy_size(), or the offset of copy 1 is wrong.
int read_copy(int copy, uint8_t *buf, uint32_t size)
{
    return g_ops->read(buf, size, static_cast<uint32_t>(copy) * size);
}

// Writes `len` bytes to a copy and reads them back: the copy counts as
// written only when the flash gives back what was meant.
int write_copy_verified(int copy, const uint8_t *img, uint32_t len, uint32_t size)
{
    uint32_t off = static_cast<uint32_t>(copy) * size;
    if (g_ops->write(img, len, off) != 0)
        return -1;
    Buf back = alloc_zeroed(len);
    if (!back || g_ops->read(back.get(), len, off) != 0 || std::memcmp(back.get(), img, len) != 0)
        return -1;
    return 0;
}

// Whether a copy holds an image that unpacks (not applied).
bool copy_readable(int copy, uint32_t size)
{
    Buf buf = alloc_zeroed(size);
    if (!buf || read_copy(copy, buf.get(), size) != 0)
        return false;
    // Unpacking goes through decryption and zlib, whose stream checksum catches damaged data, so
    // this tests much more than the header. The texts are thrown away and the data store is not
    // touched.
    usr_cfg_texts t{};
    if (usr_cfg_unpack(buf.get(), size, &t) != 0)
        return false;
    usr_cfg_texts_free(&t);
    return true;
}

// Writes an image to both copies, one after the other, so that a power loss
// at any point leaves a readable copy: the copy that is the only readable
// one is written last. Holds g_uc_lock.
int write_both_copies(const uint8_t *img, uint32_t len)
{
    uint32_t size = usr_cfg_copy_size();
    // The compressed length is what must fit here. The uncompressed texts may well be larger than
    // one copy, see iw_save_usr_cfg.
    if (size == 0 || len > size) {
        DS_LOG(3, "[DS]config image of %u bytes does not fit UC of %u", len, size);
        return -1;
    }
    std::lock_guard<std::mutex> l(g_uc_lock);
    // If copy 1 unpacks, copy 0 is written first and copy 1 stays as the fallback. If copy 1 is
    // damaged, it is written first, since copy 0 may be the only good one. A failure in this first
    // write returns before the other copy is touched.
    int first = copy_readable(1, size) ? 0 : 1;
    if (write_copy_verified(first, img, len, size) != 0) {
        DS_LOG(3, "[DS]write UC[%d] failed", first);
        return -1;
    }
    if (write_copy_verified(1 - first, img, len, size) != 0) {
        // The new image is safe in the first copy; start-up mends the other.
        DS_LOG(3, "[DS]write UC[%d] failed", 1 - first);
        return -1;
    }
    return 0;
}

// ---- packing

uint32_t round8(uint32_t n)
{
    // Rounds up to whole DES blocks: 13 + 7 = 20 becomes 16, and 16 + 7 = 23 stays 16. Values
    // within 7 of the 32-bit limit would wrap, so untrusted lengths are bounded before they come
    // here.
    return (n + 7u) & ~7u;
}

ds_segment_node *entry_seg(const uint8_t *e)
{
    return ds_segment_by_index(DS_ENTRY_SEGMENT(e));
}

// Null when the entry's segment is unknown or has no section. for_each_config_text takes that as
// the end of the configuration tables.
ds_table_node *entry_table(const uint8_t *e)
{
    ds_segment_node *s = entry_seg(e);
    return s && s->section ? s->section->table : nullptr;
}

// Span of a top-level entry: a list table's header covers its slots.
uint32_t top_span(const uint8_t *e)
{
    return DS_ENTRY_TYPE(e) == DS_ENTRY_LIST_HEADER ? DS_ENTRY_HEADER + DS_ENTRY_LENGTH(e) : ds_entry_span(e);
}

// Adds the options of one entry to obj[section name] (created when absent).
// "ro" segments are never saved: they only make the section appear.
int render_entry(json_object *obj, const uint8_t *e, ds_segment_node *seg)
{
    const char *name = seg->section->name;
    json_object *sec = jso_get(obj, name);
    if (!sec) {
        sec = jso_new_obj();
        if (!sec || jso_add_obj(obj, name, sec) != 0) {
            DS_LOG(3, "[DS]jso_new_obj failed");
            return -1;
        }
    }
    // This test comes after the section was created, so a section with nothing but such segments
    // is still present in the text, as an empty object.
    if (seg->limit == DS_LIMIT_RO)
        return 0;
    if (ds_from_bin_via_rule(DS_ENTRY_VALUE(e), &sec, seg) != 0) {
        DS_LOG(3, "[DS]pack [/%s/%s] failed", seg->section->table->module_name, name);
        return -1;
    }
    return 0;
}

// One table's value from its entries in [p, end): an object of sections, or
// for a list table an array of one-member objects of the sections in use.
json_object *ds_pack_table(ds_table_node *t, const uint8_t *p, const uint8_t *end)
{
    // The result belongs to the caller. An error return drops the half-built object through
    // JsoPtr.
    JsoPtr obj(jso_new_obj());
    if (!obj)
        return nullptr;
    static const uint8_t zero[DS_BLOB_ID_LEN] = {};
    bool list = DS_ATTR_IS_LIST(t->attribute);
    while (p + DS_ENTRY_HEADER <= end) {
        uint32_t span = top_span(p);
        // An entry that claims to reach past `end` stops the walk, so its value is not read.
        // for_each_config_text has already checked the same spans and would have failed.
        if (span > static_cast<uint32_t>(end - p))
            break;
        if (!list) {
            ds_segment_node *seg = entry_seg(p);
            if (seg && seg->section && seg->section->table == t && render_entry(obj.get(), p, seg) != 0)
                return nullptr;
        } else if (DS_ENTRY_TYPE(p) == DS_ENTRY_LIST_HEADER) {
            ds_segment_node *ts = entry_seg(p);
            // All slots of a list have the same span, taken from the segment named in the list
            // header. An unknown segment gives 0, which skips the slot loop; without that test the
            // loop would not advance.
            uint32_t slot_span = ts ? DS_ENTRY_HEADER + DS_PAD4(ts->size) : 0;
            const uint8_t *slot = p + DS_ENTRY_HEADER, *slots_end = p + span;
            while (slot_span && slot + slot_span <= slots_end) {
                ds_segment_node *seg = entry_seg(slot);
                // A free slot still names the template segment.
                bool used = std::memcmp(slot, zero, DS_BLOB_ID_LEN) != 0 && seg && seg->tmpl && seg->section &&
                            seg->section->table == t;
                if (used && render_entry(obj.get(), slot, seg) != 0)
                    return nullptr;
                slot += slot_span;
            }
        }
        p += span;
    }
    if (!list)
        return obj.release();
    json_object *arr = jso_transfer_to_array(obj.get());
    if (!arr)
        DS_LOG(3, "[DS]jso_transfer_to_array failed");
    return arr;
}

// Options that are absent from `sec` are passed over silently; only real deletions are logged.
void drop_no_export_options(json_object *sec, ds_segment_node *seg)
{
    list_for_each_entry(o, ds_seg_options(seg), ds_option_node, link) {
        if ((o->flags & DS_OPT_NO_EXPORT) && jso_obj_del(sec, o->name) == 0)
            DS_LOG_FN("filter_json_object", 1, "jso_obj_del option[%s]", o->name);
    }
}

// The export filter over one table's packed value.
int filter_json_object(ds_table_node *t, json_object **value)
{
    if (DS_ATTR_IS_LIST(t->attribute)) {
        if (!t->tmpl)
            return 0;
        // One such segment in the template empties the whole list, since every list section
        // follows the same template. The table still appears in the export, as an empty array.
        list_for_each_entry(ts, &t->tmpl->segments, ds_segment_node, link) {
            if (ts->flags & DS_SEG_NO_EXPORT) {
                json_object *empty = jso_new_array();
                if (!empty)
                    return -1;
                // The old value is released only once its replacement exists. If jso_new_array
                // fails, *value is still valid and the caller releases it.
                json_object_put(*value);
                *value = empty;
                DS_LOG(1, "filter_json_object return ok");
                return 0;
            }
        }
        size_t n = jso_array_length(*value);
        for (size_t i = 0; i < n; i++) {
            json_object *one = jso_array_get_idx(*value, i);
            // Each array element is an object with one member, the section. Options are deleted
            // from the inner `sec`, not from `one`, which is the object being iterated.
            json_object_object_foreach(one, name, sec) {
                (void)name;
                list_for_each_entry(ts, &t->tmpl->segments, ds_segment_node, link)
                    drop_no_export_options(sec, ts);
            }
        }
        DS_LOG(1, "filter_json_object return ok");
        return 0;
    }
    // In an ordinary table each section is judged by itself: one marked segment drops its whole
    // section, while the other sections lose only their marked options.
    list_for_each_entry(node, &t->sections, ds_section_node, link) {
        json_object *sec = jso_get(*value, node->name);
        if (!sec)
            continue;
        bool drop = false;
        list_for_each_entry(seg, &node->segments, ds_segment_node, link) {
            if (seg->flags & DS_SEG_NO_EXPORT) {
                DS_LOG(1, "segment[%s] NO impexp\n", seg->name);
                drop = true;
                break;
            }
        }
        // The deletion waits until the segment loop has ended, and `continue` keeps `sec` from
        // being used after it has gone.
        if (drop) {
            jso_obj_del(*value, node->name);
            continue;
        }
        list_for_each_entry(seg, &node->segments, ds_segment_node, link)
            drop_no_export_options(sec, seg);
    }
    DS_LOG(1, "filter_json_object return ok");
    return 0;
}

// {module: {table: value}} with the values URL-encoded, as compact text.
int wrap_table_text(const char *module, const char *table, json_object *value, std::string *out)
{
    // This function takes over `value` whatever the result, so callers must not release it
    // afterwards. The coding works in place, on an array or an object as the table's kind
    // requires.
    int r = json_object_is_type(value, json_type_array) ? jso_array_url_coding(value) : jso_obj_url_coding(value);
    if (r != 0) {
        json_object_put(value);
        DS_LOG(3, "[DS]url coding of [/%s/%s] failed", module, table);
        return -1;
    }
    JsoPtr wrap(jso_new_obj());
    json_object *tobj = jso_new_obj();
    if (!wrap || !tobj) {
        json_object_put(tobj);
        json_object_put(value);
        return -1;
    }
    // The adders free what they could not add.
    if (jso_add_obj(tobj, table, value) != 0 || jso_add_obj(wrap.get(), module, tobj) != 0)
        return -1;
    const char *text = jso_to_string_origin(wrap.get());
    if (!text)
        return -1;
    // Copied while `wrap` is still alive, because the text comes from that object and `wrap` is
    // dropped on return.
    out->assign(text);
    return 0;
}

// Calls emit(text) for each configuration table, in blob order. The caller
// holds the blob lock. 0 or -1.
template <typename F> int for_each_config_text(int filter, F emit)
{
    ds_shm_handle *h = ds_get_shm();
    if (!h)
        return -1;
    // Both limits apply: the configuration area, and the size the shared memory really has.
    uint32_t limit = std::min(ds_config_area_size(), h->size);
    const uint8_t *p = h->area, *end = h->area + limit;
    while (p + DS_ENTRY_HEADER <= end) {
        ds_table_node *t = entry_table(p);
        // Configuration tables stand first in the blob, so the first entry that is not of one ends
        // the walk normally, with 0.
        if (!t || !DS_ATTR_IS_CONFIG(t->attribute))
            break;
        const uint8_t *start = p;
        // Entries of one table are contiguous. This loop only finds where the run ends;
        // ds_pack_table then walks the same range again to build the value.
        while (p + DS_ENTRY_HEADER <= end && entry_table(p) == t) {
            uint32_t span = top_span(p);
            if (span > static_cast<uint32_t>(end - p))
                return -1;
            p += span;
        }
        json_object *value = ds_pack_table(t, start, p);
        if (!value)
            return -1;
        if (filter && filter_json_object(t, &value) != 0) {
            json_object_put(value);
            DS_LOG(3, "[DS]fiter json object error");
            return -1;
        }
        std::string text;
        if (wrap_table_text(t->module_name, t->name, value, &text) != 0)
            return -1;
        // A non-zero result from emit stops the walk and becomes -1, which is how the callers
        // refuse texts that grow too large.
        if (emit(text) != 0)
            return -1;
    }
    return 0;
}

void put_header(uint8_t *buf, uint32_t count, uint32_t compressed, uint32_t area)
{
    std::memset(buf, 0, kOffCount);
    // The magic is stored without its terminating zero, the same length that usr_cfg_unpack
    // compares.
    std::memcpy(buf, USR_CFG_MAGIC, sizeof USR_CFG_MAGIC - 1);
    buf[14] = 0;
    buf[15] = 1;
    put_le32(buf + kOffCount, count);
    put_le32(buf + kOffCompressed, compressed);
    put_le32(buf + kOffArea, area);
}

// Compresses the texts at buffer+28 in place and encrypts the stream; the
// header gets the compressed length. The image length, or -1.
int seal_image(uint8_t *buffer, uint32_t capacity, uint32_t texts_len)
{
    uint32_t room = capacity - USR_CFG_HEADER;
    // Source and destination are the same memory, which works because ds_compress builds its
    // stream in a separate buffer. The rounded length is checked as well: with 100 bytes of room,
    // a 97-byte stream fits but its 104 encrypted bytes do not.
    if (ds_compress(buffer + USR_CFG_HEADER, texts_len, buffer + USR_CFG_HEADER, &room) != 0 ||
        round8(room) > capacity - USR_CFG_HEADER) {
        DS_LOG(3, "[DS]compress config file error.");
        return -1;
    }
    // The exact length is stored, not the padded one, because zlib needs it on reading. A stream
    // of 1001 bytes is stored as 1001 and encrypted as 1008; the image length returned is the
    // header plus 1008.
    put_le32(buffer + kOffCompressed, room);
    uint32_t enc = round8(room);
    if (ds_encrypt_config(buffer + USR_CFG_HEADER, enc) != 0) {
        DS_LOG(3, "[DS]encrypt config file error.");
        return -1;
    }
    return static_cast<int>(USR_CFG_HEADER + enc);
}

// Runs on the idle worker. The result is dropped, so a failed save shows only in the log and is
// not tried again from here.
void save_job(void *, void *, void *)
{
    iw_save_usr_cfg();
    // A save packs the whole configuration and reads both copies back:
    // several 128 KiB buffers, freed now, that would otherwise stay resident
    // in the worker's allocator arena. Saves are rare; the trim is cheap
    // beside the flash writes.
    malloc_trim(0);
}

// Fits the hook's signature, which has no result. The caller that changed the data does not wait
// for the flash.
void queue_save_hook(void)
{
    ds_queue_save_usr_cfg();
}

bool file_exists(const char *abs)
{
    return access(orva_path(std::string(abs)).c_str(), F_OK) == 0;
}

} // namespace

// ---------------------------------------------------------------- helpers

extern "C" int des_core(uint8_t *buffer, uint32_t length, int mode)
{
    if (!buffer) {
        DS_LOG(3, "[DS]buf is null");
        return -1;
    }
    if (mode < 0 || mode > 1) {
        DS_LOG(3, "[DS]invalid operation");
        return -1;
    }
    uint8_t key[8];
    {
        // The key is read from its file at the first use and then kept. A failed read leaves the
        // flag clear, so the next call tries again. Callers may hold g_uc_lock here, so g_uc_lock
        // must not be taken while g_key_lock is held.
        std::lock_guard<std::mutex> l(g_key_lock);
        if (!g_key_loaded) {
            if (get_encrypt_key(g_key) != 0) {
                DS_LOG(3, "[DS]get encrypt key error");
                return -1;
            }
            g_key_loaded = true;
        }
        // Working on a local copy lets the lock go before the encryption and keeps
        // usr_cfg_forget_key from wiping the bytes in use.
        std::memcpy(key, g_key, sizeof key);
    }
    uint8_t iv[8];
    // A local copy of the IV, so every call starts from the same value whatever the cipher routine
    // does to its buffer.
    std::memcpy(iv, k_config_des_iv, sizeof iv);
    // Only whole blocks are processed and the rest is overwritten with zeros: for a length of 20,
    // bytes 16 to 19 are lost. The callers here pass lengths rounded by round8, so they lose
    // nothing.
    uint32_t n = length & ~7u;
    if (n)
        ztssl_des_cbc(buffer, n, buffer, key, iv, mode);
    std::memset(buffer + n, 0, length - n);
    mbedtls_platform_zeroize(key, sizeof key);
    return 0;
}

extern "C" int ds_encrypt_config(uint8_t *buffer, uint32_t length)
{
    return des_core(buffer, length, 0);
}

extern "C" int ds_decrypt_config(uint8_t *buffer, uint32_t length)
{
    return des_core(buffer, length, 1);
}

// The next encryption or decryption reads the key file again.
extern "C" void usr_cfg_forget_key(void)
{
    std::lock_guard<std::mutex> l(g_key_lock);
    g_key_loaded = false;
    mbedtls_platform_zeroize(g_key, sizeof g_key);
}

// *capacity is the room at `destination` on entry and the stream length on success. On failure
// both it and the destination are left unchanged.
extern "C" int ds_compress(const uint8_t *source, uint32_t length, uint8_t *destination, uint32_t *capacity)
{
    if (!source || !destination || !capacity)
        return -1;
    // zlib output can be longer than its input, so the work buffer gets the worst-case size and
    // the real length is compared with the capacity afterwards.
    uLongf out_len = compressBound(length);
    Buf tmp = alloc_zeroed(out_len);
    if (!tmp)
        return -1;
    if (compress2(tmp.get(), &out_len, source, length, 9) != Z_OK || out_len > *capacity)
        return -1;
    // Clearing the whole capacity gives zero padding after the stream and, when compressing in
    // place, removes what is left of the plain texts.
    std::memset(destination, 0, *capacity);
    std::memcpy(destination, tmp.get(), out_len);
    *capacity = static_cast<uint32_t>(out_len);
    return 0;
}

extern "C" uint32_t usr_cfg_copy_size(void)
{
    return g_ops->size() / USR_CFG_COPIES;
}

extern "C" void usr_cfg_set_flash_ops(const usr_cfg_flash_ops *ops)
{
    std::lock_guard<std::mutex> l(g_uc_lock);
    // Takes g_uc_lock so that the table does not change in the middle of a read or write of the
    // copies. The key is forgotten under the same lock, in the order g_uc_lock, then g_key_lock.
    g_ops = ops ? ops : &k_flash_ops;
    usr_cfg_forget_key();
}

// ---------------------------------------------------------------- packing

extern "C" int ds_pack_usr_cfg(void)
{
    // The result is the exact `size` for ds_pack_config_ex without a filter: header, texts and one
    // terminating zero each. Texts of 100 and 50 bytes add 101 + 51 = 152 to the header. The
    // caller holds the blob lock.
    uint64_t total = USR_CFG_HEADER;
    int r = for_each_config_text(0, [&](const std::string &text) {
        total += text.size() + 1;
        return total > kMaxUncompressed ? -1 : 0;
    });
    return r == 0 ? static_cast<int>(total) : -1;
}

extern "C" uint32_t ds_pack_config_capacity(uint32_t size)
{
    // A size smaller than the header counts as no texts, since the subtraction would wrap. The
    // result leaves room for zlib's worst case plus the padding to a full block.
    uint32_t texts = size > USR_CFG_HEADER ? size - USR_CFG_HEADER : 0;
    return USR_CFG_HEADER + round8(static_cast<uint32_t>(compressBound(texts)));
}

// `size` limits the uncompressed image and `capacity` is the real buffer, which may be larger for
// a stream that does not shrink. The caller holds the blob lock. Returns the image length or -1.
extern "C" int ds_pack_config_ex(uint8_t *buffer, uint32_t capacity, uint32_t size, int filter)
{
    if (!buffer || size < USR_CFG_HEADER || capacity < size)
        return -1;
    std::memset(buffer, 0, capacity);
    put_le32(buffer + kOffArea, size);
    uint32_t used = 0, count = 0;
    uint8_t *texts = buffer + USR_CFG_HEADER;
    int r = for_each_config_text(filter, [&](const std::string &text) {
        // `used` does not exceed size - USR_CFG_HEADER, so the subtraction cannot wrap. The
        // terminating zero is counted because ds_parse_config finds the next text by it.
        if (text.size() + 1 > size - USR_CFG_HEADER - used) {
            DS_LOG(3, "[DS]config text of %zu bytes does not fit", text.size());
            return -1;
        }
        std::memcpy(texts + used, text.c_str(), text.size() + 1);
        used += static_cast<uint32_t>(text.size()) + 1;
        count++;
        return 0;
    });
    if (r != 0)
        return -1;
    // The compressed length is not known yet; seal_image fills it in.
    put_header(buffer, count, 0, size);
    return seal_image(buffer, capacity, used);
}

extern "C" int ds_pack_config(uint8_t *buffer, uint32_t size, int filter)
{
    // With the capacity equal to the size, the padded stream must fit into the space of the plain
    // texts, otherwise packing fails.
    return ds_pack_config_ex(buffer, size, size, filter);
}

// ---------------------------------------------------------------- saving

extern "C" int iw_save_usr_cfg(void)
{
    // Reported as success, so callers cannot tell a skipped save from a real one except by the
    // log.
    if (file_exists(USR_CFG_RECOVERY_MARKER)) {
        DS_LOG(3, "[DS]IN RECOVERY MODE DONOT WRITE CONFIG !!!");
        return 0;
    }
    if (ds_lock() != 0) {
        int e = errno;
        DS_LOG(3, "[DS]Lock failed, errno.%02d is: %s", e, std::strerror(e));
        return -1;
    }
    uint32_t copy = usr_cfg_copy_size();
    // Measuring and packing happen under one hold of the blob lock. If the data could change in
    // between, the texts might no longer fit the measured size.
    int n = ds_pack_usr_cfg();
    // When measuring fails, one copy's size is tried instead, and packing then reports its own
    // error.
    uint32_t size = n > 0 ? static_cast<uint32_t>(n) : copy;
    uint32_t capacity = std::max(copy, ds_pack_config_capacity(size));
    Buf buf = alloc_zeroed(capacity);
    if (!buf) {
        ds_unlock();
        DS_LOG(3, "[DS]malloc flashMsgBuf failed");
        return -1;
    }
    int len = size >= USR_CFG_HEADER ? ds_pack_config_ex(buf.get(), capacity, size, 0) : -1;
    // The flash work needs only the finished image, so the data store is not blocked during the
    // slow writes and read-backs.
    ds_unlock();
    if (len < 0)
        return -1;
    // Only the image's own bytes are written. Older bytes behind it in the copy do no harm,
    // because readers take the length from the header.
    if (write_both_copies(buf.get(), static_cast<uint32_t>(len)) != 0) {
        DS_LOG(3, "[DS]write flash failed");
        return -1;
    }
    return 0;
}

extern "C" int ds_queue_save_usr_cfg(void)
{
    // A result of 0 means only that the job was queued, not that anything has been stored.
    if (iw_add_worker(save_job, nullptr, nullptr, nullptr) != 0) {
        DS_LOG(3, "[DS]add idler worker failed.");
        return -1;
    }
    return 0;
}

extern "C" int ds_save_usr_cfg_block(void)
{
    if (iw_save_usr_cfg() != 0) {
        DS_LOG(3, "[DS]save usr cfg failed.");
        return -1;
    }
    return 0;
}

// Builds an image from the given records alone and replaces both stored copies with it; the data
// store is neither read nor changed. Unlike iw_save_usr_cfg, the uncompressed texts must also fit
// into one copy.
extern "C" int ds_save_multi_usr_cfg(const ds_usr_cfg_record *records, uint32_t count)
{
    uint32_t size = usr_cfg_copy_size();
    if (!records || size <= USR_CFG_HEADER)
        return -1;
    Buf buf = alloc_zeroed(size);
    if (!buf) {
        DS_LOG(3, "[DS]malloc flashMsgBuf failed");
        return -1;
    }
    uint8_t *texts = buf.get() + USR_CFG_HEADER;
    uint32_t used = 0, n = 0;
    for (uint32_t i = 0; i < count; i++) {
        const ds_usr_cfg_record &rec = records[i];
        if (!rec.text || rec.text_len == 0)
            continue;
        bool ok = false;
        size_t ml = strnlen(rec.module, sizeof rec.module), tl = strnlen(rec.table, sizeof rec.table);
        json_object *value = nullptr;
        // Names must be non-empty and end within their fields; a field filled to its last byte is
        // refused. The text needs no terminating zero, as strnlen stops at text_len.
        if (ml > 0 && ml < sizeof rec.module && tl > 0 && tl < sizeof rec.table)
            value = jso_from_string_len(rec.text, strnlen(rec.text, rec.text_len));
        if (value && !json_object_is_type(value, json_type_object) && !json_object_is_type(value, json_type_array)) {
            json_object_put(value);
            value = nullptr;
        }
        std::string text;
        // wrap_table_text has consumed `value` by now, whether it succeeded or not, so nothing is
        // released here.
        if (value && wrap_table_text(rec.module, rec.table, value, &text) == 0 &&
            text.size() + 1 <= size - USR_CFG_HEADER - used) {
            std::memcpy(texts + used, text.c_str(), text.size() + 1);
            used += static_cast<uint32_t>(text.size()) + 1;
            n++;
            ok = true;
        }
        // A bad record is logged and left out while the others go on. The return value covers only
        // the sealing and writing of the image.
        if (!ok)
            DS_LOG(3, "[DS]ds_config_append_usr_cfg failed");
    }
    put_header(buf.get(), n, 0, size);
    int len = seal_image(buf.get(), size, used);
    if (len < 0)
        return -1;
    // The whole copy: what follows the image is zero, as it was packed.
    if (write_both_copies(buf.get(), size) != 0) {
        DS_LOG(3, "[DS]write flash failed");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- loading

extern "C" uint32_t usr_cfg_image_length(const uint8_t *image, uint32_t size)
{
    if (!image || size < USR_CFG_HEADER)
        return 0;
    uint32_t clen = get_le32(image + kOffCompressed);
    // The order matters: clen is bounded before it is rounded. For 0xFFFFFFFF, round8 would wrap
    // to 0 and pass the second test. That second test catches a length that fits only without its
    // padding.
    if (clen == 0 || clen > size - USR_CFG_HEADER || round8(clen) > size - USR_CFG_HEADER)
        return 0;
    return USR_CFG_HEADER + round8(clen);
}

// May be called again on the same structure, since the pointer is cleared after the release.
extern "C" void usr_cfg_texts_free(usr_cfg_texts *texts)
{
    if (!texts)
        return;
    std::free(texts->data);
    texts->data = nullptr;
    texts->len = 0;
    texts->count = 0;
}

extern "C" int usr_cfg_unpack(const uint8_t *image, uint32_t size, usr_cfg_texts *out)
{
    if (!image || !out) {
        DS_LOG(3, "[DS]ptr is null");
        return -1;
    }
    *out = usr_cfg_texts{};
    uint32_t len = usr_cfg_image_length(image, size);
    if (len == 0 || std::memcmp(image, USR_CFG_MAGIC, sizeof USR_CFG_MAGIC - 1) != 0) {
        DS_LOG(3, "[DS]uc_zone destroyed");
        return -1;
    }
    uint32_t clen = get_le32(image + kOffCompressed);
    uint32_t area = get_le32(image + kOffArea);
    // The area comes from flash and sets the allocation below, so it is limited first.
    if (area > kMaxUncompressed) {
        DS_LOG(3, "[DS]uc_zone destroyed");
        return -1;
    }
    Buf payload = alloc_zeroed(len - USR_CFG_HEADER);
    // The extra byte takes a final zero after the data, so the last text is terminated even if the
    // image does not end with one.
    Buf texts = alloc_zeroed(static_cast<size_t>(area) + 1);
    if (!payload || !texts) {
        DS_LOG(3, "[DS]malloc fail");
        return -1;
    }
    // Decryption works in place, so it gets its own buffer. `image` must stay as it was read,
    // because load_usr_cfg_copies writes the same bytes to the other copy.
    std::memcpy(payload.get(), image + USR_CFG_HEADER, len - USR_CFG_HEADER);
    if (ds_decrypt_config(payload.get(), len - USR_CFG_HEADER) != 0) {
        DS_LOG(3, "[DS]decrypt config file error.");
        return -1;
    }
    uLongf out_len = area;
    // Gets the exact stream length, without the padding. A wrong key also ends up here, as data
    // that zlib rejects.
    int z = uncompress(texts.get(), &out_len, payload.get(), clen);
    if (z != Z_OK) {
        if (z == Z_MEM_ERROR)
            DS_LOG_FN("ds_uncompress", 3, "[DS]uncompress fail because short of memory\n");
        else if (z == Z_BUF_ERROR)
            DS_LOG_FN("ds_uncompress", 3, "[DS]uncompress fail because buffer is not big enough");
        else if (z == Z_DATA_ERROR)
            DS_LOG_FN("ds_uncompress", 3, "[DS]uncompress fail because data is broken\n");
        DS_LOG(3, "[DS]uc_zone destroyed because uncompress fail");
        return -1;
    }
    texts.get()[out_len] = 0;
    // Ownership passes to the caller, who releases it with usr_cfg_texts_free.
    out->data = texts.release();
    out->len = static_cast<uint32_t>(out_len);
    out->count = get_le32(image + kOffCount);
    return 0;
}

// Returns 0 once the image unpacks, even if single texts are rejected: one bad table does not cost
// the rest of the configuration.
extern "C" int ds_parse_config(const uint8_t *buffer, uint32_t size)
{
    usr_cfg_texts t{};
    if (usr_cfg_unpack(buffer, size, &t) != 0)
        return -1;
    uint32_t pos = 0;
    // The count comes from the header and is not checked elsewhere, so the data length limits the
    // loop too. With "abc" and "de" the texts start at 0 and 4, and the loop ends at 7.
    for (uint32_t i = 0; i < t.count && pos < t.len; i++) {
        const char *text = reinterpret_cast<const char *>(t.data + pos);
        size_t n = strnlen(text, t.len - pos);
        if (ds_from_string(text) != 0)
            DS_LOG(2, "[DS]user config text %u (%zu bytes) not loaded", i, n);
        pos += static_cast<uint32_t>(n) + 1;
    }
    usr_cfg_texts_free(&t);
    return 0;
}

namespace {

// Applies copy `copy` from its bytes in buf (read by the caller). True when good.
bool load_copy(int copy, uint8_t *buf, uint32_t size)
{
    // Fills `buf` itself. On success the raw, still encrypted image stays there, ready to be
    // written to the other copy.
    if (read_copy(copy, buf, size) != 0) {
        DS_LOG(3, "[DS]Read UC[%d] failed", copy);
        return false;
    }
    if (ds_parse_config(buf, size) != 0) {
        DS_LOG(3, "[DS]parse config from UC[%d] failed", copy);
        return false;
    }
    return true;
}

// Copy 0 is good: copy 1 must hold the same image.
int need_override_uc1(const uint8_t *uc0, uint32_t size)
{
    // Only the image's own bytes are compared and copied, since what follows it in a copy has no
    // meaning.
    uint32_t len = usr_cfg_image_length(uc0, size);
    Buf tmp = alloc_zeroed(size);
    // Stays false when memory or the read fails, so copy 1 is then rewritten rather than assumed
    // to match.
    bool same = false;
    if (!tmp) {
        DS_LOG(3, "[DS]Malloc flash_msg_buf_tmp %u failed", size);
    } else if (read_copy(1, tmp.get(), size) != 0) {
        DS_LOG(3, "[DS]Read UC[%d] failed", 1);
    } else {
        same = std::memcmp(tmp.get(), uc0, len) == 0;
    }
    if (same) {
        DS_LOG(1, "[DS]donnt need copy to UC[1]");
        return 0;
    }
    DS_LOG(2, "[DS]copy config to UC[1]");
    if (write_copy_verified(1, uc0, len, size) != 0) {
        DS_LOG(3, "[DS]write flash failed");
        return -1;
    }
    return 0;
}

int load_usr_cfg_copies()
{
    // Held through reading, applying and mending, so no save can write the partition between these
    // steps.
    std::lock_guard<std::mutex> l(g_uc_lock);
    uint32_t size = usr_cfg_copy_size();
    Buf buf = size ? alloc_zeroed(size) : nullptr;
    if (!buf) {
        DS_LOG(3, "[DS]Malloc flash_msg_buf %u failed", size);
        return -1;
    }
    // The result of the mending is ignored: the configuration has been loaded, and a stale copy 1
    // is compared again at the next start.
    if (load_copy(0, buf.get(), size)) {
        need_override_uc1(buf.get(), size);
        return 0;
    }
    if (!load_copy(1, buf.get(), size))
        return -1;
    DS_LOG(2, "[DS]copy config to UC[0]");
    // Copy 0 did not load, so it is restored from the image of copy 1 still in `buf`. A failure
    // here is only logged, because the load itself succeeded.
    if (write_copy_verified(0, buf.get(), usr_cfg_image_length(buf.get(), size), size) != 0)
        DS_LOG(3, "[DS]write flash failed");
    return 0;
}

} // namespace

// Returns -1 when neither copy could be loaded. The save hook is set in that case too, so later
// changes can still be stored.
extern "C" int ds_load_usr_cfg(void)
{
    int r = load_usr_cfg_copies();
    // Saves are taken only from now on: one queued before the load would
    // overwrite the stored configuration with the defaults.
    ds_set_save_usr_cfg_hook(queue_save_hook);
    return r;
}
