/*
 * Reads, repairs and writes the device's factory record: a magic number, a big-endian length, a
 * JSON text and an MD5 over that text. Readers check magic and digest, then take a string from the
 * JSON or, through some entry points, from an older layout searched by token. Writers load the
 * partition, let write_default_val mend the copy in memory, set their values, sign the record
 * anew, write it back and check the digest of what flash returns. The length must be stored before
 * the digest is computed, because the digest's place and extent follow from it.
 */
#include "core/facinfo/facinfo.h"

#include "core/flash/flash.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mbedtls/md5.h>

#include <algorithm>
#include <string>
#include <vector>

#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// ---- the factory keys that the repair looks after ----

enum class DefaultKind { Text, HwIdFile, None };

// bit marks the key in presence_mask and does not follow the order of the rows. value must not be
// null in a Text row, since rebuild makes a string from it.
struct FactoryKey {
    const char *key;
    uint32_t bit;
    DefaultKind kind;
    const char *value;     // the default, for DefaultKind::Text
    const char *missing;   // logged when the default is filled in
};

// In the order a rebuild adds them.
const FactoryKey kFactoryKeys[] = {
    {.key = "mac", .bit = 0x1, .kind = DefaultKind::Text, .value = FACINFO_DEFAULT_MAC,
     .missing = "[ZMPD]no MAC in flash, use default"},
    {.key = "pin", .bit = 0x2, .kind = DefaultKind::Text, .value = FACINFO_DEFAULT_PIN,
     .missing = "[ZMPD]no Pin in flash, use default"},
    {.key = "devId", .bit = 0x4, .kind = DefaultKind::Text, .value = FACINFO_DEFAULT_DEV_ID,
     .missing = "[ZMPD]no device ID in flash, use default"},
    {.key = "flashSign", .bit = 0x200, .kind = DefaultKind::Text, .value = "",
     .missing = "[ZMPD]no flash signature in flash, use default"},
    {.key = "devName", .bit = 0x20, .kind = DefaultKind::Text, .value = "",
     .missing = "[ZMPD]no device name in flash, use default"},
    {.key = "hwVer", .bit = 0x40, .kind = DefaultKind::Text, .value = FACINFO_DEFAULT_HW_VER,
     .missing = "[ZMPD]no hardware version in flash, use default"},
    {.key = "QRCode", .bit = 0x80, .kind = DefaultKind::Text, .value = FACINFO_DEFAULT_QRCODE,
     .missing = "[ZMPD]no QRCODE in flash, use default"},
    {.key = "testInfo", .bit = 0x100, .kind = DefaultKind::Text, .value = "",
     .missing = "[ZMPD]no testinfo in flash, use default"},
    {.key = "focalLength", .bit = 0x400, .kind = DefaultKind::Text, .value = "",
     .missing = "[ZMPD]no FOCAL_LENGTH in flash"},
    {.key = "codecType", .bit = 0x800, .kind = DefaultKind::Text, .value = "",
     .missing = "[ZMPD]no CODEC_TYPE in flash"},
    {.key = "oemId", .bit = 0x1000, .kind = DefaultKind::Text, .value = "",
     .missing = "[ZMPD]no FLAG_OEM_ID in flash"},
    {.key = "region", .bit = 0x2000, .kind = DefaultKind::Text, .value = FACINFO_DEFAULT_REGION,
     .missing = "[ZMPD]no FLAG_REGION in flash"},
    {.key = "hwId", .bit = 0x8, .kind = DefaultKind::HwIdFile, .value = nullptr,
     .missing = "[ZMPD]no FLAG_HW_ID in flash"},
    {.key = "hwIdDes", .bit = 0x10, .kind = DefaultKind::Text, .value = "",
     .missing = "[ZMPD]no FLAG_HW_ID_DES in flash"},
    {.key = "lensName", .bit = 0x4000, .kind = DefaultKind::None, .value = nullptr, .missing = nullptr},
};

// Every factory key present, and no lens name: what the factory leaves.
constexpr uint32_t kCompleteMask = 0x3fff;
// hwId and hwIdDes. A sound record that lacks either gets an extra log line in write_default_val.
constexpr uint32_t kHwIdBits = 0x8 | 0x10;

// ---- the older fixed-offset layout ----

enum class QelForm { Raw, Mac, Hex };

// token keeps its colon. offset counts from the end of the header and is where the search begins.
// length is in stored bytes, so a Hex field of 16 yields 32 characters.
struct QelField {
    const char *token;
    int offset;
    int length;
    QelForm form;
};

// import_legacy walks this whole table, so a row added here is also carried into rebuilt records,
// under its token without the colon. The ffs rows have no counterpart in kFactoryKeys: they are
// carried over but get no default. codecType has no row here, so a rebuild from the older layout
// gives it the default.
const QelField kQelFields[] = {
    {.token = "mac:", .offset = 1, .length = 6, .form = QelForm::Mac},
    {.token = "pin:", .offset = 12, .length = 8, .form = QelForm::Raw},
    {.token = "devId:", .offset = 25, .length = 40, .form = QelForm::Raw},
    {.token = "hwId:", .offset = 72, .length = 16, .form = QelForm::Hex},
    {.token = "hwIdDes:", .offset = 94, .length = 16, .form = QelForm::Hex},
    {.token = "flashSign:", .offset = 231, .length = 256, .form = QelForm::Raw},
    {.token = "devName:", .offset = 498, .length = 55, .form = QelForm::Raw},
    {.token = "hwVer:", .offset = 562, .length = 14, .form = QelForm::Raw},
    {.token = "QRCode:", .offset = 583, .length = 256, .form = QelForm::Raw},
    {.token = "testInfo:", .offset = 847, .length = 256, .form = QelForm::Raw},
    {.token = "focalLength:", .offset = 1113, .length = 8, .form = QelForm::Raw},
    {.token = "oemId:", .offset = 1133, .length = 16, .form = QelForm::Hex},
    {.token = "region:", .offset = 1156, .length = 2, .form = QelForm::Raw},
    {.token = "ffspin:", .offset = 1166, .length = 9, .form = QelForm::Raw},
    {.token = "ffsDssPublicKey:", .offset = 1183, .length = 256, .form = QelForm::Raw},
    {.token = "ffsDevPrivateKey:", .offset = 1456, .length = 320, .form = QelForm::Raw},
    {.token = "ffsDevCert:", .offset = 1794, .length = 6144, .form = QelForm::Raw},
    {.token = "lensName:", .offset = 8581, .length = 55, .form = QelForm::Raw},
};

// The match is exact, colon included: "mac:" finds a row, "mac" does not.
const QelField *qel_field(const char *token)
{
    if (!token)
        return nullptr;
    for (const QelField &f : kQelFields)
        if (strcmp(f.token, token) == 0)
            return &f;
    return nullptr;
}

// Copies up to size - 1 bytes and terminates.
void copy_cut(char *out, size_t size, const char *src, size_t n)
{
    // size must be at least 1, or size - 1 would wrap and lift the limit; record_get and
    // zmp_read_qel_flash check that. A longer source is cut and the caller is not told: size 5
    // turns "abcdef" into "abcd".
    size_t m = std::min(n, size - 1);
    memcpy(out, src, m);
    out[m] = '\0';
}

// The value of a token in the older layout, in the form its table gives.
// Empty optional state is signalled by the return value: false when the token
// is unknown or not found. `quiet` leaves the logging to the caller.
bool qel_value(const uint8_t *rec, size_t rec_size, const char *token, std::string *value, bool quiet)
{
    const QelField *f = qel_field(token);
    if (!f) {
        if (!quiet)
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]failed to get offset.");
        return false;
    }
    size_t toklen = strlen(f->token);
    // The table's offset is a lower bound, not the exact place. With the 8-byte header the search
    // for "mac:" starts at byte 9; if the token is found right there, the value is bytes 13 to 18.
    size_t start = (size_t)f->offset + FACINFO_HEADER_LEN;
    const void *hit = nullptr;
    if (start < rec_size)
        hit = memmem(rec + start, rec_size - start, f->token, toklen);
    size_t at = hit ? (size_t)(static_cast<const uint8_t *>(hit) - rec) + toklen : 0;
    // at is compared before the subtraction, so rec_size - at cannot wrap. A value that would run
    // past the record counts as not found.
    if (!hit || at > rec_size || (size_t)f->length > rec_size - at) {
        if (!quiet)
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]failed to find token %s in flash.", token);
        return false;
    }
    const uint8_t *v = rec + at;
    // Must hold the longest form printed into it, a MAC of 17 characters and its terminator.
    char tmp[3 * 6 + 1];
    switch (f->form) {
    case QelForm::Mac:
        snprintf(tmp, sizeof tmp, "%02X-%02X-%02X-%02X-%02X-%02X", v[0], v[1], v[2], v[3], v[4], v[5]);
        *value = tmp;
        break;
    case QelForm::Hex:
        value->clear();
        for (int i = 0; i < f->length; i++) {
            snprintf(tmp, sizeof tmp, "%02X", v[i]);
            *value += tmp;
        }
        break;
    case QelForm::Raw:
        // Raw takes the full length, zero padding included. import_legacy trims it, and a caller
        // of zmp_read_qel_flash sees the text end at the first zero.
        value->assign(reinterpret_cast<const char *>(v), (size_t)f->length);
        break;
    }
    return true;
}

// ---- record parsing ----

bool digest_matches(const uint8_t *len_field, size_t avail)
{
    // avail counts from the length field: two length bytes, two further bytes, the text, then the
    // digest. With avail 100 there are 96 bytes behind the first four, so a text may have up to
    // 80.
    if (!len_field || avail < 4)
        return false;
    size_t len = get_be16(len_field);
    if (len < 1 || len + FACINFO_MD5_LEN > avail - 4)
        return false;
    uint8_t md5[FACINFO_MD5_LEN];
    if (facinfo_md5(md5, len_field + 4, len) != 0)
        return false;
    return memcmp(md5, len_field + 4 + len, FACINFO_MD5_LEN) == 0;
}

// What a record holds, read with bounds on every field.
struct RecordView {
    // The findings are kept apart, so write_default_val can keep the values of a record whose
    // digest is wrong.
    bool magic = false;    // "M1CT" at 0
    bool digest = false;   // L fits and the MD5 after the text matches
    JsoPtr obj;            // the text as a JSON object, when it is one
};

// Reports what it finds instead of failing; a null or too short record gives the empty view. The
// parsed object belongs to the view.
RecordView view_record(const uint8_t *rec, size_t size)
{
    RecordView v;
    if (!rec || size < FACINFO_HEADER_LEN)
        return v;
    v.magic = memcmp(rec, FACINFO_MAGIC, 4) == 0;
    v.digest = digest_matches(rec + 4, size - 4);
    size_t len = get_be16(rec + 4);
    // The length is tested here on its own, since the text is parsed even when the digest did not
    // match.
    if (len >= 1 && size >= FACINFO_OVERHEAD && len <= size - FACINFO_OVERHEAD) {
        json_object *o = jso_from_string_len(reinterpret_cast<const char *>(rec + FACINFO_HEADER_LEN), len);
        if (o && json_object_is_type(o, json_type_object))
            v.obj.reset(o);
        else
            json_object_put(o);
    }
    return v;
}

// The key of a token (its last character, the colon, dropped); false for a
// token that is empty or longer than the store takes.
bool token_key(const char *token, std::string *key)
{
    // "devId:" gives "devId"; the last character is dropped whatever it is. Scanning one past the
    // limit tells a token that just fits from one that is too long, without reading further.
    size_t n = strnlen(token, FACINFO_MAX_TOKEN + 1);
    if (n < 2 || n > FACINFO_MAX_TOKEN)
        return false;
    key->assign(token, n - 1);
    return true;
}

// Looks up one value in a record already in memory. Magic and digest must pass for both layouts.
// The older layout is tried when the text is not a JSON object and legacy is set; a key absent
// from a JSON record is an error without that fallback.
int record_get(const uint8_t *rec, size_t rec_size, const char *token, char *out, size_t size, bool legacy)
{
    if (!rec || !token || !out || size == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]pointer is null.");
        return -1;
    }
    if (rec_size < FACINFO_HEADER_LEN || memcmp(rec, FACINFO_MAGIC, 4) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]magic number is wrong.");
        return -1;
    }
    if (flash_check_md5(rec + 4, rec_size - 4) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MD5 check failed.");
        return -1;
    }
    RecordView v = view_record(rec, rec_size);
    if (!v.obj) {
        if (!legacy) {
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]facinfo format json error.");
            return -1;
        }
        // The token goes in with its colon, as kQelFields has it; the form without it is made
        // below for the JSON lookup.
        return zmp_read_qel_flash(out, size, token, rec, rec_size);
    }
    std::string key;
    if (!token_key(token, &key)) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]invalid token.");
        return -1;
    }
    json_object *val = nullptr;
    // A member of another JSON type, such as a number, is treated as absent.
    if (!json_object_object_get_ex(v.obj.get(), key.c_str(), &val) || !json_object_is_type(val, json_type_string)) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]no %s in factory info.", key.c_str());
        return -1;
    }
    copy_cut(out, size, json_object_get_string(val), (size_t)json_object_get_string_len(val));
    ZMPD_LOG(LOG_LEVEL_BASE, "[ZMPD]read %s from flash.", key.c_str());
    return 0;
}

// An unreadable or empty file gives "", which rebuild stores as hwId. The key then counts as
// present, so once that record is saved the file is not consulted for it again.
std::string read_hw_id_file()
{
    int fd = open(orva_path(FACINFO_HW_ID_PATH).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]read hw_id.bin failed\n");
        return "";
    }
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0)
        return "";
    // One newline at the end is dropped, then at most 32 characters are kept, fewer if a zero byte
    // comes sooner. A file of 32 digits and a newline has 33 bytes and gives the 32 digits.
    if (buf[n - 1] == '\n')
        n--;
    size_t keep = std::min<size_t>((size_t)n, 32);
    return std::string(buf, strnlen(buf, keep));
}

// Tests that a key exists, not what it holds: an empty text counts as present and is not replaced
// by a default. A record with just mac, pin and hwVer gives 0x1 | 0x2 | 0x40 = 0x43.
uint32_t presence_mask(json_object *obj)
{
    uint32_t mask = 0;
    for (const FactoryKey &k : kFactoryKeys)
        if (json_object_object_get_ex(obj, k.key, nullptr))
            mask |= k.bit;
    return mask;
}

int set_text(json_object *obj, const std::string &key, const char *text, size_t len)
{
    // json-c takes the length as an int, hence the cap.
    json_object *s = json_object_new_string_len(text, (int)std::min<size_t>(len, INT_MAX));
    return s ? jso_add_obj(obj, key.c_str(), s) : -1;
}

// Brings the values the older layout holds into a JSON object, so a record
// of the older firmware keeps the device's identity when it is rebuilt.
int import_legacy(const uint8_t *rec, size_t size, json_object *obj)
{
    // Counts the values stored; 0 tells write_default_val that nothing of the older layout was
    // recognised.
    int n = 0;
    for (const QelField &f : kQelFields) {
        std::string value, key;
        if (!qel_value(rec, size, f.token, &value, true) || !token_key(f.token, &key))
            continue;
        // A value of the older layout ends at its first zero byte.
        value.resize(strnlen(value.c_str(), value.size()));
        if (set_text(obj, key, value.data(), value.size()) == 0)
            n++;
    }
    return n;
}

// Writes the object's text, its length and its digest after the header;
// everything after the header is zeroed first. -1 when it does not fit.
int store_record(uint8_t *rec, size_t size, json_object *obj)
{
    // Room for header, digest and one byte of text is the least; below the overhead the
    // subtraction that follows would wrap.
    if (size < FACINFO_OVERHEAD + 1)
        return -1;
    // The length field has 16 bits, so even in a larger partition the text gets at most 0xffff
    // bytes.
    size_t cap = std::min<size_t>(size - FACINFO_OVERHEAD, 0xffff);
    // This wipes the old text, so whatever is wanted from it must already be in obj. It also
    // happens before the fit is known: after -1 the buffer no longer holds a usable record and
    // must not go to flash.
    memset(rec + FACINFO_HEADER_LEN, 0, size - FACINFO_HEADER_LEN);
    int n = jso_to_string(obj, reinterpret_cast<char *>(rec + FACINFO_HEADER_LEN), cap);
    if (n < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]factory info does not fit the partition.");
        return -1;
    }
    // The length is one more than jso_to_string returned, and update_md5 reads it back to find
    // where the digest goes. A return of 200 stores 201, and with the 8-byte header the digest
    // starts at byte 209.
    put_be16(rec + 4, (uint16_t)(n + 1));
    return update_md5(rec + 4, size - 4);
}

// Takes over obj, or starts an empty object when it is null, and fills in the keys whose bit is
// clear in mask. mask must come from the same object, as a set bit means the value is kept. The
// change is made in memory; saving it is the caller's job.
int rebuild(uint8_t *rec, size_t size, JsoPtr obj, uint32_t mask)
{
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]write default info to flash, flag is %d", (int)mask);
    if (!obj) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]rebulid all factory info json format, flag : %d\n", (int)mask);
        obj.reset(jso_new_obj());
        if (!obj) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]jso new obj failed\n");
            return -1;
        }
    }
    for (const FactoryKey &k : kFactoryKeys) {
        // lensName is skipped whatever the mask says: its row has neither a default nor a message
        // to use below.
        if ((mask & k.bit) || k.kind == DefaultKind::None)
            continue;
        ZMPD_LOG(LOG_LEVEL_INFO, "%s", k.missing);
        std::string value = k.kind == DefaultKind::HwIdFile ? read_hw_id_file() : std::string(k.value);
        if (set_text(obj.get(), k.key, value.data(), value.size()) != 0)
            return -1;
    }
    // These two header bytes lie before the area store_record clears and outside the digest, which
    // starts at byte 8.
    put_be16(rec + 6, 0x0001);
    if (store_record(rec, size, obj.get()) != 0)
        return -1;
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]default value written.");
    return 0;
}

int write_pairs(const char **values, const char **tokens, const size_t *lens, int count)
{
    if (!values || !tokens || !lens || count <= 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]pointer is null.");
        return -1;
    }
    // Tokens are turned into keys before flash is touched, so one bad pair refuses the whole call
    // with nothing changed.
    std::vector<std::string> keys((size_t)count);
    for (int i = 0; i < count; i++) {
        if (!values[i] || !tokens[i]) {
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]pointer is null.");
            return -1;
        }
        if (!token_key(tokens[i], &keys[(size_t)i])) {
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]invalid token.");
            return -1;
        }
    }
    uint32_t size = flash_get_factory_info_size();
    if (size == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Get facinfo size error.");
        return -1;
    }
    std::vector<uint8_t> rec(size);
    if (flash_read_factory_info(rec.data(), size) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Read facinfo error.");
        return -1;
    }
    // The repair comes first, so a blank or older record gains its defaults and kept values before
    // the caller's values go on top.
    if (write_default_val(rec.data(), size) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]check flash error");
        return -1;
    }
    // Parsed from the buffer after the repair, because write_default_val may have replaced its
    // contents.
    RecordView v = view_record(rec.data(), size);
    if (!v.obj) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]facinfo format json error.");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        // A value ends at its first zero byte or at lens[i], whichever comes first, so it need not
        // be terminated: "abcdef" with length 4 stores "abcd".
        if (set_text(v.obj.get(), keys[(size_t)i], values[i], strnlen(values[i], lens[i])) != 0)
            return -1;
        ZMPD_LOG(LOG_LEVEL_BASE, "[ZMPD]write %s to flash.", keys[(size_t)i].c_str());
    }
    // The pairs are gathered in one record and written once, so a failure up to here leaves flash
    // as it was.
    if (store_record(rec.data(), size, v.obj.get()) != 0)
        return -1;
    if (flash_write_factory_info(rec.data(), size) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Write facinfo error.");
        return -1;
    }
    std::vector<uint8_t> back(size);
    if (flash_read_factory_info(back.data(), size) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Read facinfo error.");
        return -1;
    }
    // The answer is the digest check of what flash now returns. From the write onward, -1 can be
    // reported although the partition has already changed.
    return flash_check_md5(back.data() + 4, size - 4);
}

} // namespace

// Refuses empty input and folds the mbedtls error codes into -1.
extern "C" int facinfo_md5(uint8_t out[16], const void *data, size_t len)
{
    if (!out || !data || len < 1)
        return -1;
    return mbedtls_md5_ret(static_cast<const unsigned char *>(data), len, out) == 0 ? 0 : -1;
}

// len_field points at the record's length, 4 bytes into the record, and avail counts from there;
// hence rec + 4 with size - 4 in the callers.
extern "C" int flash_check_md5(const uint8_t *len_field, size_t avail)
{
    if (!len_field || avail < 4)
        return -1;
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]data length is %d", (int)get_be16(len_field));
    return digest_matches(len_field, avail) ? 0 : -1;
}

// Signs the text in place: the digest lands right behind it, where digest_matches looks. The
// length must already be stored; a length of 0, or one that leaves no room for the digest, is
// refused with the buffer unchanged.
extern "C" int update_md5(uint8_t *len_field, size_t avail)
{
    if (!len_field || avail < 4)
        return -1;
    size_t len = get_be16(len_field);
    if (len < 1 || len + FACINFO_MD5_LEN > avail - 4)
        return -1;
    return facinfo_md5(len_field + 4 + len, len_field + 4, len);
}

// Gives the start of the search counted from the end of the header, not a position in the record;
// -1 for an unknown token.
extern "C" int qel_token_to_offset(const char *token)
{
    const QelField *f = qel_field(token);
    return f ? f->offset : -1;
}

// Stored bytes, not characters: "hwId:" gives 16, while zmp_read_qel_flash needs 33 bytes in out
// to return it whole; "mac:" gives 6 and needs 18.
extern "C" int qel_token_to_length(const char *token)
{
    const QelField *f = qel_field(token);
    return f ? f->length : -1;
}

// Checks neither magic nor digest; record_get has done both before it falls back to this. out
// stays unchanged when the token is not found.
extern "C" int zmp_read_qel_flash(char *out, size_t size, const char *token, const uint8_t *rec, size_t rec_size)
{
    if (!out || size == 0 || !token || !rec) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]pointer is null.");
        return -1;
    }
    std::string value;
    if (!qel_value(rec, rec_size, token, &value, false))
        return -1;
    copy_cut(out, size, value.data(), value.size());
    return 0;
}

// Mends the record in memory and returns 0 both when nothing was needed and when it was rebuilt.
// Flash is not written here, and -1 may leave rec partly changed.
extern "C" int write_default_val(uint8_t *rec, size_t size)
{
    if (!rec || size < FACINFO_OVERHEAD + 1)
        return -1;
    RecordView v = view_record(rec, size);
    // Taken before the magic is put right below, so a record with a wrong magic is rebuilt even if
    // its text and digest are good.
    bool sound = v.magic && v.obj && v.digest;
    if (!v.magic) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]magic number invalid, change it");
        memcpy(rec, FACINFO_MAGIC, 4);
    } else if (!v.obj) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]factory info json format failed");
    } else if (!v.digest) {
        // A damaged signature says nothing about which value is wrong; the
        // values are the device's identity and stay as they are.
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MD5 check failed, stored values kept and signed again.");
    }
    // The import has to run while the old bytes are still in rec, since store_record clears them.
    // If it finds nothing, v.obj stays null and rebuild starts from an empty object.
    if (!v.obj) {
        JsoPtr imported(jso_new_obj());
        int n = imported ? import_legacy(rec, size, imported.get()) : 0;
        if (n > 0) {
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]kept %d values of the older layout.", n);
            v.obj = std::move(imported);
        }
    }
    uint32_t mask = v.obj ? presence_mask(v.obj.get()) : 0;
    if (sound) {
        // An equality, not a subset test: a sound record that also holds lensName has 0x7fff and
        // goes on to rebuild, which adds no key and signs it again.
        if (mask == kCompleteMask)
            return 0;
        if ((mask & kHwIdBits) != kHwIdBits)
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]hardware id or hardware id description is not written");
    }
    // mask had to be computed earlier, because the move empties v.obj.
    return rebuild(rec, size, std::move(v.obj), mask);
}

// The same lookup as zmp_read_flash, older layout included, on bytes the caller has already
// loaded.
extern "C" int facinfo_record_get(const uint8_t *rec, size_t rec_size, const char *token, char *out, size_t size)
{
    return record_get(rec, rec_size, token, out, size, true);
}

// Loads the whole partition for a single value and accepts both layouts.
extern "C" int zmp_read_flash(char *out, size_t size, const char *token)
{
    if (!out || size == 0 || !token) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]pointer is null.");
        return -1;
    }
    uint32_t psize = flash_get_factory_info_size();
    if (psize == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Get facinfo size error.");
        return -1;
    }
    std::vector<uint8_t> rec(psize);
    if (flash_read_factory_info(rec.data(), psize) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Read facinfo error.");
        return -1;
    }
    return record_get(rec.data(), psize, token, out, size, true);
}

// Loads the partition once for several tokens. Unlike zmp_read_flash it does not accept the older
// layout. It stops at the first token that fails, so the buffers before that one are filled and
// the rest are untouched.
extern "C" int zmp_read_multi_info_flash(char **outs, const size_t *sizes, const char **tokens, int count)
{
    if (!outs || !sizes || !tokens || count <= 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]pointer is null.");
        return -1;
    }
    uint32_t psize = flash_get_factory_info_size();
    if (psize == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Get facinfo size error.");
        return -1;
    }
    std::vector<uint8_t> rec(psize);
    if (flash_read_factory_info(rec.data(), psize) != 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Read facinfo error.");
        return -1;
    }
    for (int i = 0; i < count; i++)
        if (record_get(rec.data(), psize, tokens[i], outs[i], sizes[i], false) != 0)
            return -1;
    return 0;
}

// The addresses of the parameters serve as arrays of length 1. The whole record is still read,
// repaired and rewritten for the one value.
extern "C" int zmp_write_flash(const char *value, const char *token, size_t len)
{
    return write_pairs(&value, &token, &len, 1);
}

// Several values share one read, one write and one check, where separate zmp_write_flash calls
// would repeat the cycle for each value.
extern "C" int zmp_write_multi_info_flash(const char **values, const char **tokens, const size_t *lens, int count)
{
    return write_pairs(values, tokens, lens, count);
}
