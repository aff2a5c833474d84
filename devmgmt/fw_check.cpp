// Firmware image checks (see fw_check.h). Run by the upgrade module on the
// event loop (pre-check, web upload) or on the message handler's path
// before the write job is queued; they keep no state of their own.
#include "devmgmt/fw_check.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/md5.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "devmgmt/fw_verify.h"
#include "devmgmt/isp_loader.h"
#include "devmgmt/upgrade_log.h"
#include "platform/orva_root.h"

// Decides whether a firmware image may be written to this device and which parts of it need
// writing. origin_info_init gathers the device's own identity from the data store, and
// check_firmware compares the image with it in a fixed order: size and product magic, signature,
// hardware ID, vendor and zone, embedded header, then the contents of flash. The result goes into
// a fw_decision, whose ISP entry points into the image, so the image must outlive it.
// fw_check_before_upgrade runs the same checks as a trial and restores the bytes it changed.
// upgrade_fw_isp is the one function here that writes flash.
extern "C" const uint8_t k_fw_product_magic[20] = {'O', 'R', 'V', 'A', ' ', 'F', 'I', 'R', 'M', 'W',
                                                   'A', 'R', 'E', ' ', 'I', 'M', 'A', 'G', 'E', 0};

namespace {

constexpr const char *k_recovery_mode = "/tmp/recovery_mode";
constexpr uint32_t k_ext_marker = 0x12345678;
// While this is null, check_firmware picks the RSA check by the image's layout word; once set, the
// hook replaces both RSA checks.
fw_signature_hook g_signature_hook = nullptr;

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 as a plain
// int would run into the sign bit.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// [at, at + n) lies inside the image.
bool inside(uint64_t at, uint64_t n, size_t length)
{
    return at <= length && n <= length - at;
}

bool is_rsa2048(const uint8_t *image)
{
    return be32(image) == FW_LAYOUT_RSA2048;
}

// Takes both letter cases; -1 lets origin_info_init refuse a stored hardware ID with a character
// that is not a hex digit.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" void fw_check_set_signature_hook(fw_signature_hook hook)
{
    g_signature_hook = hook;
}

// Copies the big-endian header fields into host order. The last field read ends at byte 232, so
// FW_ZT_HEADER_LEN must not drop below that. On -1 *h is untouched.
extern "C" int fw_zt_header_parse(const uint8_t *p, size_t len, FwZtHeader *h)
{
    if (!p || !h || len < FW_ZT_HEADER_LEN)
        return -1;
    std::memset(h, 0, sizeof *h);
    std::memcpy(h->magic_num, p + 4, 19);
    h->vendor_id = be16(p + 32);
    h->zone_code = be16(p + 34);
    h->uboot_offset = be32(p + 72);
    h->uboot_len = be32(p + 76);
    h->zthead_offset = be32(p + 80);
    h->zthead_len = be32(p + 84);
    h->kernel_offset = be32(p + 88);
    h->kernel_len = be32(p + 92);
    h->romfs_len = be32(p + 100);
    h->jffs2_len = be32(p + 108);
    std::memcpy(h->factory_info_crc, p + 112, 16);
    std::memcpy(h->radio_crc, p + 128, 16);
    std::memcpy(h->uboot_crc, p + 144, 16);
    std::memcpy(h->firmware_crc, p + 160, 16);
    std::memcpy(h->fw_id, p + 176, 16);
    h->jffs2RealFsLen = be32(p + 228);
    return 0;
}

// Fills id from the stored header and the factory information. A failure can leave id partly
// filled, so callers must use it only after a 0.
extern "C" int origin_info_init(origin_info *id)
{
    if (!id)
        return FW_ERR_INTERNAL;
    std::memset(id, 0, sizeof *id);
    uint8_t raw[FW_ZT_HEADER_LEN];
    // A short read counts as a failure too, since the parser needs the whole header.
    if (ds_read("/zt_header/zt_header", raw, sizeof raw) < int(sizeof raw)) {
        UPGRADE_LOG(3, "[UPGRADE]Reading ZT_HEAD failed.");
        return FW_ERR_INTERNAL;
    }
    ZtManageInfo info;
    if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) < int(sizeof info)) {
        UPGRADE_LOG(3, "[UPGRADE]Reading FACTORY_INFO_DATA failed.");
        return FW_ERR_INTERNAL;
    }
    FwZtHeader h;
    fw_zt_header_parse(raw, sizeof raw, &h);
    id->zthead_len = h.zthead_len;
    id->uboot_offset = h.uboot_offset;
    id->uboot_len = h.uboot_len;
    id->zthead_offset = h.zthead_offset;
    id->kernel_offset = h.kernel_offset;
    id->vendor_id = h.vendor_id;
    id->zone_code = h.zone_code;
    std::memcpy(id->mac, info.mac, 6);
    // The precisions from strnlen bound each read, so a stored field that fills its array without
    // a terminator is still handled. A name "AB" with hardware version "1.0" gives "AB_1.0", the
    // form chk_fw_isp compares when the ISP partition is erased.
    std::snprintf(id->dev_name, sizeof id->dev_name, "%.*s_%.*s", int(strnlen(info.dev_name, sizeof info.dev_name)),
                  info.dev_name, int(strnlen(info.hw_ver, sizeof info.hw_ver)), info.hw_ver);
    std::memcpy(id->fw_id, h.fw_id, 16);
    // The hardware ID is stored as 32 hex characters and packed into 16 bytes, the form the
    // image's list uses: the characters '4' and 'a' become 0x4A.
    for (int i = 0; i < 16; i++) {
        int hi = hexval(info.hw_id[2 * i]), lo = hexval(info.hw_id[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return FW_ERR_INTERNAL;
        id->hw_id[i] = uint8_t(hi << 4 | lo);
    }
    std::memcpy(id->factory_info_crc, h.factory_info_crc, 16);
    std::memcpy(id->radio_crc, h.radio_crc, 16);
    std::memcpy(id->uboot_crc, h.uboot_crc, 16);
    std::memcpy(id->firmware_crc, h.firmware_crc, 16);
    return 0;
}

// A null data pointer is accepted only with a length of 0.
extern "C" int calc_md5(const uint8_t *data, size_t len, uint8_t out[16])
{
    if ((!data && len) || !out) {
        UPGRADE_LOG(3, "[UPGRADE]Invalid MD5 argument.");
        return -1;
    }
    return mbedtls_md5_ret(data, len, out) == 0 ? 0 : -1;
}

// Compares sixteen bytes queried from the partition with the image bytes at offsets 0, 1024, 2048
// and so on up to 15360. Data too short to reach a sample counts as changed, so "unchanged" needs
// at least 15361 bytes. On -1 *changed keeps the caller's value.
extern "C" int chk_fw_md5_conflict(uint32_t part, const uint8_t *data, size_t len, int *changed)
{
    uint8_t fp[16];
    if (flash_chrdev_query(part, fp, sizeof fp) != 0)
        return -1;
    *changed = 0;
    for (size_t i = 0; i < 16; i++) {
        if (i * 1024 >= len || fp[i] != data[i * 1024]) {
            *changed = 1;
            UPGRADE_LOG(1, "[UPGRADE]md5 conflicted!");
            break;
        }
    }
    return 0;
}

// Finds the ISP entry made for this device and notes in d whether it must be written. The caller
// must have limited the entry count first, as chk_blocks does, because the table reads here have
// no bound of their own.
extern "C" int chk_fw_isp(const uint8_t *ext, size_t ext_len, const origin_info *id, fw_decision *d)
{
    uint8_t raw[ISP_HEADER_LEN];
    IspHeader part;
    if (isp_header_read(&part, raw) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]read flash failed");
        return -1;
    }
    const char *want = part.dev_name;
    // An erased partition holds no device name to match, so the name from the factory information
    // is used instead, but only while the MAC is still all zeros. A device with a MAC set and an
    // erased partition is refused.
    if (part.erased) {
        UPGRADE_LOG(1, "[UPGRADE]Isp partition is default");
        static const uint8_t zero[6] = {0};
        if (std::memcmp(id->mac, zero, 6) != 0) {
            UPGRADE_LOG(3, "[UPGRADE]Isp partition is default but mac is not default");
            return FW_ERR_NOT_SUPPORTED;
        }
        UPGRADE_LOG(1, "[UPGRADE]Mac is default");
        want = id->dev_name;
    }
    uint32_t count = be32(ext + 4);
    uint64_t data_at = FW_EXT_DATA_OFFSET;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t type = be32(ext + 8 + 8 * size_t(i)), len = be32(ext + 12 + 8 * size_t(i));
        // A block running past the end stops the search, since the position of each later block
        // depends on this length.
        if (!inside(data_at, len, ext_len))
            break;
        const uint8_t *e = ext + data_at;
        // Advances before the type test because blocks lie back to back in table order, so skipped
        // ones count too: after blocks of 100 and 300 bytes, the third starts 400 bytes past
        // FW_EXT_DATA_OFFSET.
        data_at += len;
        if (type != 16 || len < ISP_HEADER_LEN)
            continue;
        IspHeader h;
        isp_header_parse(e, len, &h);
        if (std::strncmp(h.dev_name, want, ISP_DEV_NAME_LEN) != 0)
            continue;
        UPGRADE_LOG(1, "[UPGRADE]isp: device name supported");
        UPGRADE_LOG(1, "[UPGRADE]device_name = %s", want);
        UPGRADE_LOG(1, "[UPGRADE]strlen(origin_isp_hdr.dev_name) = %d", int(std::strlen(want)));
        // The subtraction cannot wrap, as entries shorter than the header were skipped above. The
        // length test must stay before the MD5 call, which reads data_len bytes. The first entry
        // with a matching name settles the result, so a bad one fails without trying later
        // entries.
        if (uint64_t(h.data_len) > len - ISP_HEADER_LEN || !isp_data_md5_ok(&h, e + ISP_HEADER_LEN, h.data_len)) {
            UPGRADE_LOG(3, "[UPGRADE]Invalid isp data in firmware");
            return -1;
        }
        d->isp_entry = e;
        d->isp_entry_len = ISP_HEADER_LEN + h.data_len;
        // A matching version and MD5 still lead to a write when only the software version differs,
        // so that the stored header follows the new firmware.
        if (h.version != part.version || std::memcmp(h.md5, part.md5, 16) != 0) {
            UPGRADE_LOG(1, "[UPGRADE]isp is changed");
            d->isp_needs_write = 1;
        } else if (std::strncmp(h.sw_version, part.sw_version, ISP_SW_VERSION_LEN) != 0) {
            UPGRADE_LOG(1, "[UPGRADE]isp is not changed but software version is changed");
            d->isp_needs_write = 1;
        } else {
            UPGRADE_LOG(1, "[UPGRADE]isp is not changed");
        }
        return 0;
    }
    UPGRADE_LOG(3, "[UPGRADE]isp: device name not supported");
    return FW_ERR_NOT_SUPPORTED;
}

extern "C" int upgrade_fw_isp(const uint8_t *entry, uint32_t len)
{
    if (!entry) {
        UPGRADE_LOG(3, "[UPGRADE]NULL pointer");
        return FW_ERR_FLASH;
    }
    uint32_t size = flash_get_isp_size();
    if (size == 0 || len > size) {
        UPGRADE_LOG(3, "[UPGRADE]Not enough ROM for ispconfig");
        return FW_ERR_INTERNAL;
    }
    // The write covers the whole partition, and the bytes after the entry are filled with 0xFF.
    // The size test above keeps the copy inside this buffer.
    std::vector<uint8_t> buf(size, 0xFF);
    std::memcpy(buf.data(), entry, len);
    if (flash_write_isp(buf.data(), size) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]write radio flash failed.");
        return FW_ERR_INTERNAL;
    }
    UPGRADE_LOG(1, "[UPGRADE]upgrade isp done");
    return 0;
}

namespace {

// Step 11: the extension blocks at `ext_at`.
int chk_blocks(const uint8_t *image, size_t length, uint64_t ext_at, uint16_t contents, const origin_info *id,
               fw_decision *d)
{
    // The range test comes first so that the marker and the count are read only when all 8 bytes
    // exist. It also makes the later cast of ext_at to size_t lossless.
    if (!inside(ext_at, 8, length) || be32(image + ext_at) != k_ext_marker) {
        UPGRADE_LOG(3, "[UPGRADE]invalid ext_fw block header.");
        return FW_ERR_FLASH;
    }
    const uint8_t *ext = image + ext_at;
    size_t ext_len = length - size_t(ext_at);
    uint32_t count = be32(ext + 4);
    // The entry table ends where the data begins.
    if (count > (FW_EXT_DATA_OFFSET - 8) / 8 || !inside(ext_at, FW_EXT_DATA_OFFSET, length)) {
        UPGRADE_LOG(3, "[UPGRADE]invalid ext_fw block header.");
        return FW_ERR_FLASH;
    }
    uint32_t high = contents >> 8, low = contents & 0xFF;
    // Gathers the block request bits from both bytes of contents. For 0x1600, high is 0x16 and low
    // is 0, giving 0x10; the mask drops the low four bits of high, which check_firmware tests
    // itself.
    uint32_t requested = (high & 0xF0) | (low << 8);
    uint32_t handled = 0;
    if (requested & FW_EXT_ISP) {
        handled |= FW_EXT_ISP;
        if (chk_fw_isp(ext, ext_len, id, d) != 0) {
            UPGRADE_LOG(3, "[UPGRADE]check ext_fw failed, type:0x%x", FW_EXT_ISP);
            return FW_ERR_INTERNAL;
        }
    }
    // A requested bit without a handler refuses the image, so a new block type needs its own
    // branch above that also sets its bit in handled.
    if (handled != requested) {
        UPGRADE_LOG(3, "[UPGRADE]ERR_QEL_HANDLER_NOT_FOUND");
        return FW_ERR_INTERNAL;
    }
    return 0;
}

} // namespace

extern "C" int check_firmware(uint8_t *image, size_t length, const origin_info *id, int precheck,
                              fw_decision *out)
{
    // The caller's decision is cleared at once and filled only on success, so after any failure it
    // holds zeros.
    fw_decision d{};
    if (out)
        *out = d;
    if (!image || !id)
        return FW_ERR_INTERNAL;
    bool rsa2048 = length >= 4 && is_rsa2048(image);
    size_t min = rsa2048 ? FW_MIN_LEN_2048 : FW_MIN_LEN_1024;
    // The reads at fixed offsets below, as far as the ID count at 288 or 160, rely on this minimum
    // length.
    if (length < min || std::memcmp(image + 4, k_fw_product_magic, sizeof k_fw_product_magic) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]Wrong Upgrade Firmware.");
        return -1;
    }
    if (!rsa2048 && !fw_rsa1024_enabled()) {
        UPGRADE_LOG(3, "[UPGRADE]RSA1024 firmware is not accepted.");
        return -1;
    }
    uint32_t L = be16(image + 24);
    // The embedded header is located with the running device's bootloader length, not one from the
    // image. The 64-bit sum cannot wrap, and header_end is cut to the image's length.
    uint64_t hdr_at = uint64_t(L) + id->uboot_len;
    size_t header_end = size_t(std::min<uint64_t>(hdr_at + FW_ZT_HEADER_LEN, length));
    // Must run before the embedded header is parsed, because the pre-check decrypts the header
    // region in place.
    int rc = g_signature_hook ? g_signature_hook(image, length, precheck, header_end)
             : rsa2048        ? checkFirmwareRSA_2048(image, length, precheck, header_end)
                              : chk_fw_rsa(image, length);
    if (rc != 0) {
        UPGRADE_LOG(3, "[UPGRADE]RSA%s check error.", rsa2048 ? "2048" : "1024");
        return rc;
    }
    size_t count_at = rsa2048 ? 288 : 160;
    uint32_t n = be16(image + count_at);
    // The 16-byte IDs start 18 bytes after the count. In the 2048 layout with n = 3 they fill
    // bytes 306 to 353, so the image needs at least 354 bytes. An n of 0 passes here but ends as
    // an unsupported hardware ID.
    if (!inside(count_at + 18, uint64_t(n) * 16, length)) {
        UPGRADE_LOG(3, "[UPGRADE]Wrong Upgrade Firmware.");
        return -1;
    }
    bool listed = false;
    for (uint32_t i = 0; i < n && !listed; i++)
        listed = std::memcmp(image + count_at + 18 + 16 * size_t(i), id->hw_id, 16) == 0;
    if (!listed) {
        UPGRADE_LOG(3, "[UPGRADE]Not supported HwID.");
        return FW_ERR_HWID;
    }
    uint16_t vendor = be16(image + 26), zone = be16(image + 28);
    if (vendor != id->vendor_id) {
        UPGRADE_LOG(3, "[UPGRADE]firmware vendor_id is 0x%08x and our vendor_id is 0x%08x.", vendor, id->vendor_id);
        return FW_ERR_VENDOR;
    }
    if (zone != id->zone_code) {
        UPGRADE_LOG(3, "[UPGRADE]firmware zone_code is 0x%08x and our zone_code is 0x%08x.", zone, id->zone_code);
        return FW_ERR_ZONE;
    }
    if (!inside(hdr_at, FW_ZT_HEADER_LEN, length)) {
        UPGRADE_LOG(3, "[UPGRADE]Wrong Upgrade Firmware.");
        return -1;
    }
    const uint8_t *hdr = image + hdr_at;
    FwZtHeader emb;
    fw_zt_header_parse(hdr, FW_ZT_HEADER_LEN, &emb);
    // Recovery mode allows the same firmware to be installed again: it skips the ID comparison and
    // marks kernel and romfs as changed without asking flash.
    bool recovery = access(orva_path(k_recovery_mode).c_str(), F_OK) == 0;
    if (!recovery && std::memcmp(emb.fw_id, id->fw_id, 16) == 0) {
        UPGRADE_LOG(3, "[UPGRADE]FwID is the same.");
        return FW_ERR_SAME;
    }
    uint16_t contents = be16(image + 30);
    UPGRADE_LOG(1, "[UPGRADE]fw_contents = 0x%x", contents);
    // Both bits, 0x0400 and 0x0200, must be set. With 0x0600 the image passes and no_bootloader
    // becomes 1; with 0x0700 it becomes 0.
    if ((contents & 0x0600) != 0x0600) {
        UPGRADE_LOG(3, "[UPGRADE]QEL_EFWNOTSUPPORTED");
        return FW_ERR_NOT_SUPPORTED;
    }
    d.no_bootloader = !(contents & 0x0100);
    uint64_t kernel_at = hdr_at + id->zthead_len;
    if (recovery || std::memcmp(emb.firmware_crc, id->firmware_crc, 16) != 0) {
        UPGRADE_LOG(1, "[UPGRADE]kernel and romfs are changed");
        d.kernel_romfs_changed = 1;
    } else {
        int changed = 1;
        // A kernel position past the end gives 0 available bytes and a pointer clamped to the
        // image's end, which chk_fw_md5_conflict reports as changed without reading the image.
        size_t avail = kernel_at < length ? length - size_t(kernel_at) : 0;
        if (chk_fw_md5_conflict(FLASH_PART_KERNEL, image + std::min<uint64_t>(kernel_at, length), avail, &changed) !=
            0) {
            UPGRADE_LOG(3, "[UPGRADE]Read kernel and romfs partition Exception.");
            return FW_ERR_FLASH;
        }
        d.kernel_romfs_changed = changed;
        UPGRADE_LOG(1, changed ? "[UPGRADE]kernel and romfs are changed." : "[UPGRADE]kernel and romfs are not changed.");
    }
    if (std::memcmp(emb.uboot_crc, id->uboot_crc, 16) != 0) {
        d.bootloader_changed = 1;
        UPGRADE_LOG(1, "[UPGRADE]bootloader is changed.");
    } else {
        int changed = 1;
        // length - L cannot wrap here, because the embedded header, which starts at or after L,
        // was already found to lie inside the image.
        if (chk_fw_md5_conflict(FLASH_PART_BOOTLOADER, image + L, length - L, &changed) != 0) {
            UPGRADE_LOG(3, "[UPGRADE]Read boot partition Exception.");
            return FW_ERR_INTERNAL;
        }
        d.bootloader_changed = changed;
        UPGRADE_LOG(1, changed ? "[UPGRADE]bootloader is changed." : "[UPGRADE]bootloader is not changed.");
    }
    if (!d.bootloader_changed && !d.kernel_romfs_changed) {
        UPGRADE_LOG(3, "[UPGRADE]neither bootloader nor kernel and romfs changed.");
        return FW_ERR_SAME;
    }
    // The pre-check of a 2048 image leaves out the extension blocks, so its decision says nothing
    // about ISP data.
    if (!(rsa2048 && precheck)) {
        uint64_t jlen = emb.jffs2RealFsLen ? emb.jffs2RealFsLen : emb.jffs2_len;
        // The real file system length takes precedence when it is not 0. With hdr_at 0x20200,
        // header length 0x200, kernel 0x100000, romfs 0x200000 and jffs2 0x10000, the blocks start
        // at 0x330600.
        uint64_t ext_at = hdr_at + 2 * uint64_t(emb.zthead_len) + emb.kernel_len + emb.romfs_len + jlen;
        rc = chk_blocks(image, length, ext_at, contents, id, &d);
        if (rc != 0)
            return rc;
    }
    UPGRADE_LOG(1, "[UPGRADE]firmware check finished, ok to upgrade.");
    if (out)
        *out = d;
    return 0;
}

extern "C" int fw_check_before_upgrade(uint8_t *image, size_t length)
{
    if (!image || length == 0)
        return FW_ERR_INTERNAL;
    origin_info id;
    int rc = origin_info_init(&id);
    if (rc != 0)
        return rc;
    // The pre-check decrypts the header region in place: keep what it
    // changes and put it back.
    size_t keep = 0;
    // Bytes 24 and 25 must exist before the offset is read. A shorter image keeps nothing. The
    // range must cover what check_firmware passes as header_end, so change the two together.
    if (length >= 26) {
        uint64_t end = uint64_t(be16(image + 24)) + id.uboot_len + FW_ZT_HEADER_LEN;
        keep = size_t(std::min<uint64_t>(end, length));
    }
    std::vector<uint8_t> saved(image, image + keep);
    rc = check_firmware(image, length, &id, 1, nullptr);
    // Runs whatever the result was, so that a later full check starts from the bytes as uploaded.
    std::memcpy(image, saved.data(), keep);
    return rc;
}
