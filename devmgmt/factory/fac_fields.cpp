// Factory fields over the factory-information store (see fac_fields.h).
#include "devmgmt/factory/fac_fields.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/osd_models.h"
#include "core/datastore/ds.h"
#include "core/facinfo/facinfo.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "devmgmt/isp_loader.h"
#include "network/nifc.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/netutil.h"
#include "platform/utils.h"

// Stores each factory item as a token and text in the flash record and copies some of them into
// data store sections. One table row per item drives the shared paths: reads go through
// read_field, and most writes go through write_field, which checks length and flag, writes, reads
// back and then updates the copies. The MAC has its own writer, and write_multi_info runs the same
// steps for several items with a single flash write. These writers share the g_written flags, and
// the copies change only after the flash write has succeeded. The ISP image goes to its own
// partition under a separate flag.
#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// The values index both k_fields and g_written, so a new field needs its row at the same position
// in the table. F_COUNT must stay last because it sizes both arrays.
enum Field {
    F_MAC, F_PIN, F_DEV_ID, F_HW_ID, F_HW_ID_DES, F_FLASH_SIGN, F_DEV_NAME, F_HW_VER, F_QR_CODE, F_TEST_INFO,
    F_FOCAL_LENGTH, F_CODEC_TYPE, F_OEM_ID, F_REGION, F_LENS_NAME, F_FFS_PIN, F_FFS_DSS_PUB, F_FFS_DEV_KEY,
    F_FFS_DEV_CERT, F_COUNT,
};

// One row per field. `min_buf`: the smallest read buffer; `cut`: where a
// read terminates the value (0: at the buffer's end); `zt_off`/`zt_size`:
// its slot in "/zt_manage/info" (size 0: no slot).
struct FieldDesc {
    const char *token;
    const char *label;      // log name
    // Longest value a write accepts, in characters without the terminator. It also sizes the
    // read-back buffer in write_field.
    size_t limit;
    size_t min_buf;
    size_t cut;
    // When set, a second write in the same boot is refused. The focal length and the codec type
    // can be written repeatedly.
    bool once;
    // When set, the value "erase" skips the read-back comparison in write_field.
    bool erase;
    size_t zt_off;
    size_t zt_size;
};

// Expands to two initialisers, the offset and the size of one ZtManageInfo member, and so fills
// the last two columns of a row.
#define ZT(f) offsetof(ZtManageInfo, f), sizeof(ZtManageInfo::f)
// Rows must follow the order of Field, which the compiler does not check. Where `cut` is not 0,
// `min_buf` has to be at least cut + 1, since read_field hands the flash reader cut + 1 bytes of
// the caller's buffer.
const FieldDesc k_fields[F_COUNT] = {
    {"mac:", "MAC", 17, 18, 0, true, false, 0, 0},
    {"pin:", "pin", 8, 9, 8, true, false, ZT(pin)},
    {"devId:", "Device ID", 40, 41, 40, true, false, ZT(dev_id)},
    {"hwId:", "Hardware ID", 0, 1, 0, false, false, 0, 0},
    {"hwIdDes:", "Hardware ID description", 128, 129, 128, true, false, ZT(hw_id_des)},
    {"flashSign:", "flash sign", 256, 257, 256, true, false, ZT(flash_sign)},
    {"devName:", "device name", 55, 56, 55, true, true, ZT(dev_name)},
    {"hwVer:", "hardware version", 14, 15, 14, true, true, ZT(hw_ver)},
    {"QRCode:", "QR code", 256, 257, 256, true, true, ZT(qr_code)},
    {"testInfo:", "test info", 256, 257, 256, true, false, ZT(test_info)},
    {"focalLength:", "focal length", 8, 9, 8, false, true, ZT(focal_length)},
    {"codecType:", "codec type", 1, 2, 0, false, false, ZT(codec_type)},
    {"oemId:", "OEM ID", 32, 33, 32, true, true, ZT(oem_id)},
    {"region:", "region", 2, 3, 2, true, true, ZT(region)},
    {"lensName:", "lens name", 55, 56, 55, true, true, ZT(lens_name)},
    {"ffspin:", "ffs pin", 9, 10, 9, true, false, 0, 0},
    {"ffsDssPublicKey:", "ffs dss public key", 255, 256, 0, true, false, 0, 0},
    {"ffsDevPrivateKey:", "ffs device private key", 320, 321, 0, true, false, 0, 0},
    {"ffsDevCert:", "ffs device certificate", 6144, 6145, 0, true, false, 0, 0},
};
#undef ZT

// Kept in RAM only, one entry per field. An entry is set once a flash write has succeeded,
// whichever writer did it, so a field written by write_multi_info is also closed to its single
// writer.
uint32_t g_written[F_COUNT];
uint32_t g_isp_written;

// The token has to match in full, colon included: "pin:" gives F_PIN, while "pin" gives -1.
int field_by_token(const char *token)
{
    for (int i = 0; i < F_COUNT; i++) {
        if (std::strcmp(k_fields[i].token, token) == 0)
            return i;
    }
    return -1;
}

// Common body of the single-field readers. A null or too small buffer is refused before the flash
// is touched.
int read_field(int f, char *buf, size_t size)
{
    const FieldDesc &d = k_fields[f];
    if (!buf || size < d.min_buf) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]read %s failed", d.label);
        return -1;
    }
    // A larger buffer does not widen the read: for the PIN, cut 8 gives 9 bytes even when the
    // caller passes 32. With cut 0, as for the MAC, the whole buffer is offered.
    size_t cap = d.cut ? d.cut + 1 : size;
    if (zmp_read_flash(buf, cap, d.token) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]read %s failed", d.label);
        return -1;
    }
    return 0;
}

// Two words "A B" (more are ignored): the first two, cut to their slots.
bool two_words(const char *value, char *w1, size_t n1, char *w2, size_t n2)
{
    std::string s(value);
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return false;
    size_t b = s.find(' ', a);
    if (b == std::string::npos)
        return false;
    size_t c = s.find_first_not_of(' ', b);
    if (c == std::string::npos)
        return false;
    size_t e = s.find(' ', c);
    fac_copy_text(w1, n1, s.substr(a, b - a).c_str());
    fac_copy_text(w2, n2, s.substr(c, e == std::string::npos ? std::string::npos : e - c).c_str());
    return true;
}

// Device-name mirrors beyond "/zt_manage/info": basic_info's name and text,
// and for "MODEL HWVER" the model, hardware version and first OSD label.
void mirror_dev_name(const char *value, DeviceBasicInfo *basic)
{
    fac_copy_text(basic->device_name, sizeof basic->device_name, value);
    DeviceInfo info;
    char model[sizeof info.device_model], hw[sizeof info.hw_version];
    if (!two_words(value, model, sizeof model, hw, sizeof hw))
        return;
    if (ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info) == 0)
        return;
    fac_copy_text(info.device_model, sizeof info.device_model, model);
    fac_copy_text(info.hw_version, sizeof info.hw_version, hw);
    // The description comes from the stored section, so this has to follow the read above. A name
    // of 20 characters with a description of 43 gives 20 + 1 + 43 = 64 and is still stored; one
    // character more keeps the previous device_info, while the model and version are written all
    // the same.
    std::string text = std::string(value) + " " + info.model_description;
    if (text.size() > 64)
        ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]Device info is too long!");
    else
        fac_copy_text(basic->device_info, sizeof basic->device_info, text.c_str());
    ds_write(DEVICE_INFO_INFO_PATH, &info, sizeof info);
    OsdLabel label;
    if (ds_read(OSD_LABEL1_PATH, &label, sizeof label) != 0) {
        fac_copy_text(label.text, sizeof label.text, model);
        ds_advanced_write(OSD_LABEL1_PATH, &label, sizeof label, 4);
    }
}

void mirror_hw_ver(const char *value, DeviceBasicInfo *basic)
{
    fac_copy_text(basic->hw_version, sizeof basic->hw_version, value);
    DeviceInfo info;
    if (ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info) != 0) {
        fac_copy_text(info.hw_version, sizeof info.hw_version, value);
        ds_write(DEVICE_INFO_INFO_PATH, &info, sizeof info);
    }
}

// The zt_manage slot of a field and, for the name and the version, the
// other sections. `zt` / `basic` are updated in memory; the caller writes.
void mirror_into(int f, const char *value, ZtManageInfo *zt, DeviceBasicInfo *basic, bool *basic_changed)
{
    const FieldDesc &d = k_fields[f];
    if (d.zt_size)
        fac_copy_text(reinterpret_cast<char *>(zt) + d.zt_off, d.zt_size, value);
    if (f == F_DEV_NAME) {
        mirror_dev_name(value, basic);
        *basic_changed = true;
    } else if (f == F_HW_VER) {
        mirror_hw_ver(value, basic);
        *basic_changed = true;
    }
}

// Runs after the flash already holds the value, so a failure here is not reported. Fields without
// a slot return before any section is read.
void write_mirrors(int f, const char *value)
{
    const FieldDesc &d = k_fields[f];
    if (!d.zt_size)
        return;
    ZtManageInfo zt;
    DeviceBasicInfo basic;
    // A 0 from ds_read is treated as failure, whereas 0 from the zmp_ calls means success. If
    // either section cannot be read, neither is written, as writing back an unfilled structure
    // would destroy its other members.
    if (ds_read(ZT_MANAGE_INFO_PATH, &zt, sizeof zt) == 0 || ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) == 0)
        return;
    bool basic_changed = false;
    mirror_into(f, value, &zt, &basic, &basic_changed);
    ds_write(ZT_MANAGE_INFO_PATH, &zt, sizeof zt);
    if (basic_changed)
        ds_write(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic);
}

// After a MAC reached the flash: the mirrors, the link's notice and factory
// mode on (saved).
void mac_changed(const uint8_t mac[6])
{
    ZtManageInfo zt;
    DeviceBasicInfo basic;
    if (ds_read(ZT_MANAGE_INFO_PATH, &zt, sizeof zt) != 0) {
        std::memcpy(zt.mac, mac, 6);
        ds_write(ZT_MANAGE_INFO_PATH, &zt, sizeof zt);
    }
    if (ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) != 0) {
        std::memcpy(basic.mac, mac, 6);
        ds_write(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic);
    }
    msg_send(MSG_MAC_CHANGED, mac, 6);
    ZtManageFactoryMode fm = {1};
    ds_advanced_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm, 6);
}

// Common body of most single-field writers. The checks come before the flash write, so a null or
// overlong value answers 1 and an already written field answers 4 with nothing changed.
int write_field(int f, const char *value)
{
    const FieldDesc &d = k_fields[f];
    if (!value || std::strlen(value) > d.limit)
        return 1;
    if (d.once && g_written[f]) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]only allow to write once per boot");
        return 4;
    }
    if (zmp_write_flash(value, d.token, std::strlen(value)) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write %s to flash failed.", d.label);
        return 1;
    }
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]write %s to flash successfully.", d.label);
    // Set before the read-back: once the flash write has succeeded, the field stays closed for
    // this boot even if the comparison below fails. A failed flash write leaves the flag clear, so
    // the caller can try again.
    if (d.once)
        g_written[f] = 1;
    if (!(d.erase && std::strcmp(value, "erase") == 0)) {
        // Zero-filled and two bytes longer than the longest accepted value, for example 10 bytes
        // for the PIN's limit of 8.
        std::vector<char> back(d.limit + 2, 0);
        if (zmp_read_flash(back.data(), back.size(), d.token) != 0)
            return 4;
        if (std::strcmp(back.data(), value) != 0)
            return 1;
    }
    write_mirrors(f, value);
    return 0;
}

// One key that write_multi_info accepts. With `exact` the value must have precisely `limit`
// characters; otherwise `limit` is the maximum.
struct MultiKey {
    const char *key;
    size_t limit;
    bool exact;
};
// A key absent from this list is refused even if it has a row in k_fields, as with "hwId:",
// "flashSign:" and "lensName:". Each key here also needs a row there, and the limits repeat that
// row's, so change both together.
const MultiKey k_multi_keys[] = {
    {"mac:", 17, true}, {"pin:", 8, false}, {"devId:", 40, true}, {"hwVer:", 14, false},
    {"oemId:", 32, false}, {"hwIdDes:", 128, false}, {"devName:", 55, false}, {"QRCode:", 256, false},
    {"region:", 2, false}, {"ffspin:", 9, false}, {"testInfo:", 256, false}, {"focalLength:", 8, false},
    {"ffsDssPublicKey:", 255, false}, {"ffsDevPrivateKey:", 320, false}, {"ffsDevCert:", 6144, false},
    {"codecType:", 1, false},
};

// Checks one pair without changing anything, so that write_multi_info can test the whole list
// before it writes. A 39-character "devId:" fails on `exact`, and a once-only field already
// written fails on its flag.
bool multi_pair_ok(const char *key, const char *value)
{
    if (!key || !value)
        return false;
    for (const MultiKey &m : k_multi_keys) {
        if (std::strcmp(m.key, key) != 0)
            continue;
        size_t n = std::strlen(value);
        if (n > m.limit || (m.exact && n != m.limit))
            return false;
        int f = field_by_token(key);
        return f >= 0 && !(k_fields[f].once && g_written[f]);
    }
    return false;
}

} // namespace

extern "C" {

// Clearing the slot first leaves no remains of a longer old text, and the cut to cap - 1 keeps the
// last byte zero. A null `src` just empties the slot. `src` must not lie inside `dst`, since it
// would be cleared before the copy.
void fac_copy_text(char *dst, size_t cap, const char *src)
{
    if (!dst || cap == 0)
        return;
    std::memset(dst, 0, cap);
    if (src)
        std::memcpy(dst, src, strnlen(src, cap - 1));
}

void fac_fields_reset_flags(void)
{
    std::memset(g_written, 0, sizeof g_written);
    g_isp_written = 0;
}

// Checks only the length, 17 characters for six pairs and five separators, and leaves the
// conversion to hex_to_mac.
int mac_to_hex(const char *text, uint8_t mac[6])
{
    if (!text || std::strlen(text) != 17)
        return -1;
    return hex_to_mac(text, mac);
}

// Digits are numbered from the right, so d[0] is the check digit, and every second digit counts
// three times. "12345670" gives 3 * (7 + 5 + 3 + 1) + (0 + 6 + 4 + 2) = 48 + 12 = 60, which is
// divisible by 10 and so valid. Any other length or a non-digit answers 0.
int pin_check_digit_valid(const char *pin)
{
    if (!pin || std::strlen(pin) != 8)
        return 0;
    int d[8];
    for (int i = 0; i < 8; i++) {
        if (pin[7 - i] < '0' || pin[7 - i] > '9')
            return 0;
        d[i] = pin[7 - i] - '0';
    }
    int sum = 3 * (d[1] + d[3] + d[5] + d[7]) + (d[0] + d[2] + d[4] + d[6]);
    return sum % 10 == 0;
}

int read_mac(char *buf, size_t size)
{
    if (read_field(F_MAC, buf, size) != 0)
        return -1;
    // The default goes into the caller's buffer only; the flash keeps its zeros. write_mac
    // compares with the flash itself, so it does not see this substitute.
    if (std::strcmp(buf, FAC_ZERO_MAC) == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]no MAC written, use default value");
        fac_copy_text(buf, size, FAC_DEFAULT_MAC);
    }
    return 0;
}

int read_pin(char *buf, size_t size) { return read_field(F_PIN, buf, size); }
int read_dev_id(char *buf, size_t size) { return read_field(F_DEV_ID, buf, size); }
int read_hw_id(char *buf, size_t size) { return read_field(F_HW_ID, buf, size); }
int read_hw_id_des(char *buf, size_t size) { return read_field(F_HW_ID_DES, buf, size); }
int read_flash_sign(char *buf, size_t size) { return read_field(F_FLASH_SIGN, buf, size); }
int read_dev_name(char *buf, size_t size) { return read_field(F_DEV_NAME, buf, size); }
int read_hw_ver(char *buf, size_t size) { return read_field(F_HW_VER, buf, size); }
int read_qr_code(char *buf, size_t size) { return read_field(F_QR_CODE, buf, size); }
int read_test_info(char *buf, size_t size) { return read_field(F_TEST_INFO, buf, size); }
int read_focal_length(char *buf, size_t size) { return read_field(F_FOCAL_LENGTH, buf, size); }
int read_codec_type(char *buf, size_t size) { return read_field(F_CODEC_TYPE, buf, size); }
int read_oem_id(char *buf, size_t size) { return read_field(F_OEM_ID, buf, size); }
int read_region(char *buf, size_t size) { return read_field(F_REGION, buf, size); }
int read_lens_name(char *buf, size_t size) { return read_field(F_LENS_NAME, buf, size); }
int read_ffs_pin(char *buf, size_t size) { return read_field(F_FFS_PIN, buf, size); }
int read_ffs_dss_public_key(char *buf, size_t size) { return read_field(F_FFS_DSS_PUB, buf, size); }
int read_ffs_dev_private_key(char *buf, size_t size) { return read_field(F_FFS_DEV_KEY, buf, size); }
int read_ffs_dev_cert(char *buf, size_t size) { return read_field(F_FFS_DEV_CERT, buf, size); }

int read_isp_version(char *buf, size_t size)
{
    IspHeader h;
    // An erased partition holds no ISP data and so no version.
    if (!buf || size < 9 || isp_header_read(&h, nullptr) != 0 || h.erased)
        return -1;
    char text[16];
    std::snprintf(text, sizeof text, "%u", h.version);
    // Keeps at most seven digits: 4294967295 is returned as "4294967". For shorter numbers this
    // byte lies behind the terminator and changes nothing.
    text[7] = '\0';
    fac_copy_text(buf, size, text);
    return 0;
}

int read_isp_sw_version(char *buf, size_t size)
{
    IspHeader h;
    if (!buf || size < 9 || isp_header_read(&h, nullptr) != 0 || h.erased)
        return -1;
    fac_copy_text(buf, size, h.sw_version);
    // Relies on the terminator that fac_copy_text always leaves within `size`. "1.0 b2" becomes
    // "1.0_b2".
    for (size_t i = 0; buf[i]; i++) {
        if (buf[i] == ' ')
            buf[i] = '_';
    }
    return 0;
}

// Does not use write_field, because it skips a write of the same MAC and compares the read-back as
// six bytes rather than as text. A result of -1 means the flash write itself succeeded but could
// not be confirmed.
int write_mac(const char *value)
{
    if (!value || std::strlen(value) >= 18)
        return 1;
    if (g_written[F_MAC]) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]only allow to write once per boot");
        return 4;
    }
    // A failed read here is only logged and the write goes on. An equal text returns success
    // without setting the flag, so a different MAC can still be written in this boot.
    char cur[32] = {0};
    if (zmp_read_flash(cur, sizeof cur, "mac:") != 0)
        ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]read MAC failed");
    else if (std::strcmp(cur, value) == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]set same MAC:%s", value);
        return 0;
    }
    if (zmp_write_flash(value, "mac:", std::strlen(value)) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write MAC to flash failed.");
        return 1;
    }
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]write MAC to flash successfully.");
    g_written[F_MAC] = 1;
    char back[32] = {0};
    if (zmp_read_flash(back, sizeof back, "mac:") != 0)
        return -1;
    uint8_t want[6], got[6];
    if (mac_to_hex(value, want) != 0 || mac_to_hex(back, got) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]mac to hex error");
        return -1;
    }
    if (std::memcmp(want, got, 6) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]mac is not same in flash.");
        return 1;
    }
    // Passes on the bytes read back from the flash, and only after they matched the requested
    // ones.
    mac_changed(got);
    return 0;
}

// A value longer than 8 characters answers 1, while a shorter one or one with a wrong check digit
// answers 3.
int write_pin(const char *value)
{
    if (!value || std::strlen(value) > 8)
        return 1;
    if (!pin_check_digit_valid(value))
        return 3;
    return write_field(F_PIN, value);
}

int write_dev_id(const char *value)
{
    if (!value || std::strlen(value) != 40)
        return 1;
    return write_field(F_DEV_ID, value);
}

int write_flash_sign(const uint8_t *bytes, size_t len)
{
    if (!bytes || len < 129 || len > 256)
        return 1;
    // 128 bytes give 256 digits plus the terminator, which is also the exact limit of the field's
    // row.
    char hex[257];
    if (bytes_to_hex_str(bytes, 128, hex, sizeof hex, 1) != 256)
        return 1;
    return write_field(F_FLASH_SIGN, hex);
}

int write_hw_id_des(const char *value)
{
    if (!value || !std::strchr(value, '}'))
        return 1;
    return write_field(F_HW_ID_DES, value);
}

int write_dev_name(const char *value) { return write_field(F_DEV_NAME, value); }
int write_hw_ver(const char *value) { return write_field(F_HW_VER, value); }
int write_qr_code(const char *value) { return write_field(F_QR_CODE, value); }
int write_test_info(const char *value) { return write_field(F_TEST_INFO, value); }
int write_focal_length(const char *value) { return write_field(F_FOCAL_LENGTH, value); }
int write_codec_type(const char *value) { return write_field(F_CODEC_TYPE, value); }
int write_oem_id(const char *value) { return write_field(F_OEM_ID, value); }
int write_region(const char *value) { return write_field(F_REGION, value); }
int write_lens_name(const char *value) { return write_field(F_LENS_NAME, value); }
int write_ffs_pin(const char *value) { return write_field(F_FFS_PIN, value); }
int write_ffs_dss_public_key(const char *value) { return write_field(F_FFS_DSS_PUB, value); }
int write_ffs_dev_private_key(const char *value) { return write_field(F_FFS_DEV_KEY, value); }
int write_ffs_dev_cert(const char *value) { return write_field(F_FFS_DEV_CERT, value); }

// Works in strict steps: check all pairs, write once, set the flags, read back, compare, then
// update the copies. One bad pair therefore leaves flash and flags untouched. The flash calls take
// the values before the keys, the reverse of this function's order.
int write_multi_info(const char **keys, const char **values, int count)
{
    // Must come before the vectors are sized, since a negative count would turn into a huge size.
    if (!keys || !values || count < 1)
        return 4;
    std::vector<size_t> lens(count);
    for (int i = 0; i < count; i++) {
        if (!multi_pair_ok(keys[i], values[i])) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]check info error!");
            return 4;
        }
        lens[i] = std::strlen(values[i]);
    }
    if (zmp_write_multi_info_flash(values, keys, lens.data(), count) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write multi info to flash failed.");
        return 1;
    }
    // As in write_field, the flags are set before the read-back, so a difference found below still
    // closes every once-only field of the list.
    for (int i = 0; i < count; i++) {
        int f = field_by_token(keys[i]);
        if (k_fields[f].once)
            g_written[f] = 1;
    }
    std::vector<std::vector<char>> back(count);
    std::vector<char *> outs(count);
    std::vector<size_t> sizes(count);
    for (int i = 0; i < count; i++) {
        back[i].assign(lens[i] + 2, 0);
        outs[i] = back[i].data();
        sizes[i] = back[i].size();
    }
    if (zmp_read_multi_info_flash(outs.data(), sizes.data(), keys, count) != 0)
        return 1;
    bool mac = false;
    uint8_t mac_bytes[6] = {0};
    for (int i = 0; i < count; i++) {
        bool same;
        if (std::strcmp(keys[i], "mac:") == 0) {
            uint8_t a[6], b[6];
            // Compared as bytes, as in write_mac, so only the address counts and not its spelling.
            same = mac_to_hex(values[i], a) == 0 && mac_to_hex(outs[i], b) == 0 && std::memcmp(a, b, 6) == 0;
            mac = same;
            std::memcpy(mac_bytes, b, 6);
        } else {
            same = std::strcmp(values[i], outs[i]) == 0;
        }
        if (!same) {
            // Both places take the key, which keeps a differing PIN or certificate out of the log.
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write multi info failed, read check, write:%s read:%s", keys[i], keys[i]);
            return 1;
        }
    }
    ZtManageInfo zt;
    DeviceBasicInfo basic;
    // Both sections are read once, changed in memory by all fields and written once at the end. If
    // either cannot be read, the copies are skipped and the result is still 0, since the flash is
    // already correct.
    if (ds_read(ZT_MANAGE_INFO_PATH, &zt, sizeof zt) != 0 && ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) != 0) {
        bool zt_changed = false, basic_changed = false;
        for (int i = 0; i < count; i++) {
            int f = field_by_token(keys[i]);
            if (f == F_MAC || !k_fields[f].zt_size)
                continue;
            mirror_into(f, values[i], &zt, &basic, &basic_changed);
            zt_changed = true;
        }
        if (zt_changed)
            ds_write(ZT_MANAGE_INFO_PATH, &zt, sizeof zt);
        if (basic_changed)
            ds_write(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic);
    }
    // Has to follow the writes above: mac_changed reads and writes the same sections itself, and a
    // copy loaded before it but written after it would put the old MAC back.
    if (mac)
        mac_changed(mac_bytes);
    return 0;
}

// Every key must be known and every slot non-null, or nothing is read. The size passed for each
// slot is the field's min_buf, so a "pin:" slot needs 9 bytes. Unlike read_mac, this function does
// not itself replace an all-zero MAC.
int read_multi_info(char **values, const char **keys, int count)
{
    if (!values || !keys || count < 1)
        return -1;
    std::vector<size_t> sizes(count);
    for (int i = 0; i < count; i++) {
        int f = keys[i] ? field_by_token(keys[i]) : -1;
        if (f < 0 || !values[i])
            return -1;
        sizes[i] = k_fields[f].min_buf;
    }
    if (zmp_read_multi_info_flash(values, sizes.data(), keys, count) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]read multi info failed");
        return -1;
    }
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]read multi info success!");
    return 0;
}

// Length errors are found before the flag is looked at, so an oversized image answers 2 even after
// a successful write. The digest is checked before anything reaches the flash.
int write_isp(const uint8_t *image, size_t len)
{
    uint32_t psize = flash_get_isp_size();
    IspHeader h;
    if (!image || psize < ISP_HEADER_LEN || isp_header_parse(image, len, &h) != 0)
        return 2;
    uint32_t data_len = h.data_len;
    // The sum is formed in 64 bits because a 32-bit one could wrap: 0xFFFFFF80 + 256 would become
    // 128 and pass both comparisons.
    if ((uint64_t)data_len + 256 > psize || (uint64_t)data_len + 256 > len)
        return 2;
    if (g_isp_written) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]only allow to write once per boot");
        return 4;
    }
    if (data_len == 0 || !isp_data_md5_ok(&h, image + ISP_HEADER_LEN, data_len)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]check md5 failed");
        return 2;
    }
    // The whole partition is written, with 0xFF behind the data. With a 65536-byte partition and
    // 1000 data bytes, 1256 bytes come from the image and 64280 are filler; anything in `image`
    // past its data is dropped.
    std::vector<uint8_t> part(psize, 0xFF);
    std::memcpy(part.data(), image, 256 + data_len);
    if (flash_write_isp(part.data(), psize) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write isp config to flash failed.");
        return 1;
    }
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]write isp config to flash successfully.");
    // Set only after the write succeeded, so a failed one can be repeated in the same boot.
    g_isp_written = 1;
    return 0;
}

} // extern "C"
