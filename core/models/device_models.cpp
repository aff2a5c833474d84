// Device identity: the factory-information mirror, the device description,
// the firmware header, the brand texts and the lens. Plain storage without
// callbacks: the factory start-up fills the static sections, the rest come
// from the default configuration.
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"

namespace {

// ---- zt_manage

const ds_option_desc k_zt_info_opts[] = {
    MD_MAC(ZtManageInfo, mac, 0),
    MD_STR(ZtManageInfo, pin, 6, 8),
    MD_STR(ZtManageInfo, dev_id, 15, 40),
    MD_STR(ZtManageInfo, hw_id, 56, 32),
    MD_STR(ZtManageInfo, hw_id_des, 89, 128),
    MD_STR(ZtManageInfo, flash_sign, 218, 256),
    MD_STR(ZtManageInfo, dev_name, 475, 55),
    MD_STR(ZtManageInfo, hw_ver, 531, 14),
    MD_STR(ZtManageInfo, qr_code, 546, 256),
    MD_STR(ZtManageInfo, test_info, 803, 256),
    MD_STR(ZtManageInfo, focal_length, 1060, 8),
    MD_STR(ZtManageInfo, codec_type, 1069, 1),
    MD_STR(ZtManageInfo, region, 1104, 2),
};
// Kept as an array even with one option: md::count takes its argument by array reference and would
// not compile with a single ds_option_desc.
const ds_option_desc k_zt_factory_mode_opts[] = {MD_U32(ZtManageFactoryMode, enabled, 0)};
// The segment size is sizeof(ZtManageInfo), 1163 bytes, so it also spans oem_id and lens_name,
// which have no option. Code that walks the 13 options does not meet those two fields; a read of
// the whole record does.
const ds_segment_desc k_zt_info_seg[] = {MD_SEG("info", DS_LIMIT_RO, DS_ACCESS_ROOT, ZtManageInfo, k_zt_info_opts)};
const ds_segment_desc k_zt_factory_mode_seg[] = {
    MD_SEG("factory_mode", DS_LIMIT_RW, DS_ACCESS_ROOT, ZtManageFactoryMode, k_zt_factory_mode_opts)};
const ds_section_desc k_zt_info_sec[] = {{"info", 1, k_zt_info_seg}};
const ds_section_desc k_zt_factory_mode_sec[] = {{"factory_mode", 1, k_zt_factory_mode_seg}};
// The attribute belongs to the table, not to the section, so the static mirror and the
// configurable mode each need a table of their own. The fifth value counts the sections by hand
// and must match the array named after it.
const ds_table_desc k_zt_tables[] = {
    {"info", DS_ATTR_STATIC, 0, 0, 1, k_zt_info_sec},
    {"factory_mode", DS_ATTR_CONFIG, 0, 0, 1, k_zt_factory_mode_sec},
};

// ---- device_info

const ds_option_desc k_device_info_opts[] = {
    MD_STR(DeviceInfo, device_model, 0, 64),
    MD_STR(DeviceInfo, device_name, 65, 55),
    MD_STR(DeviceInfo, manufacturer_name, 121, 64),
    MD_STR(DeviceInfo, sw_version, 186, 64),
    MD_STR(DeviceInfo, hw_version, 251, 14),
    MD_STR(DeviceInfo, model_description, 266, 64),
    MD_U32(DeviceInfo, cover_reg_num, 332),
    MD_U32(DeviceInfo, md_reg_num, 336),
    MD_U32(DeviceInfo, roi_reg_num, 340),
    MD_U32(DeviceInfo, ppd_reg_num, 344),
    MD_U32(DeviceInfo, fss_reg_num, 348),
    MD_U32(DeviceInfo, fss_banned_reg_num, 352),
    MD_U32(DeviceInfo, product_id, 364),
    MD_U32(DeviceInfo, vendor_id, 368),
    MD_U32(DeviceInfo, isp_version, 372),
    MD_STR(DeviceInfo, isp_sw_version, 376, 64),
};
// Each offset is the previous one plus the bytes that option occupies, and a text occupies one
// byte more than its length: device_alias at 8 with 64 characters takes 65 bytes, so device_name
// starts at 73. A changed length moves every later offset, and the build fails until record and
// table agree again.
const ds_option_desc k_basic_info_opts[] = {
    MD_U8(DeviceBasicInfo, features, 0),
    MD_U8(DeviceBasicInfo, mobile_access, 1),
    MD_MAC(DeviceBasicInfo, mac, 2),
    MD_STR(DeviceBasicInfo, device_alias, 8, 64),
    MD_STR(DeviceBasicInfo, device_name, 73, 55),
    MD_STR(DeviceBasicInfo, device_info, 129, 64),
    MD_STR(DeviceBasicInfo, sw_version, 194, 64),
    MD_STR(DeviceBasicInfo, hw_version, 259, 14),
    MD_STR(DeviceBasicInfo, device_model, 274, 64),
    MD_STR(DeviceBasicInfo, device_type, 339, 100),
    MD_STR(DeviceBasicInfo, barcode, 440, 256),
};
const ds_segment_desc k_device_info_seg[] = {
    MD_SEG("info", DS_LIMIT_RO, DS_ACCESS_ROOT, DeviceInfo, k_device_info_opts)};
const ds_segment_desc k_basic_info_seg[] = {
    MD_SEG("basic_info", DS_LIMIT_RO, DS_ACCESS_ROOT, DeviceBasicInfo, k_basic_info_opts)};
const ds_section_desc k_device_info_secs[] = {{"info", 1, k_device_info_seg}, {"basic_info", 1, k_basic_info_seg}};
// The 2 is the number of entries in k_device_info_secs, written by hand: a third section needs a 3
// here too. Both sections share this table, and with it the static attribute.
const ds_table_desc k_device_info_tables[] = {{"info", DS_ATTR_STATIC, 0, 0, 2, k_device_info_secs}};

// ---- zt_header

const ds_option_desc k_zt_header_opts[] = {
    MD_U32(ZtHeader, tag_version, 0),
    MD_STR(ZtHeader, magic_num, 4, 19),
    MD_U32(ZtHeader, load_addr, 24),
    MD_U32(ZtHeader, entry_point, 28),
    MD_U16(ZtHeader, vendor_id, 32),
    MD_U16(ZtHeader, zone_code, 34),
    MD_U32(ZtHeader, partition_num, 36),
    MD_U32(ZtHeader, fac_boot_offset, 40),
    MD_U32(ZtHeader, fac_boot_len, 44),
    MD_U32(ZtHeader, fac_info_offset, 48),
    MD_U32(ZtHeader, fac_info_len, 52),
    MD_U32(ZtHeader, radio_offset, 56),
    MD_U32(ZtHeader, radio_len, 60),
    MD_U32(ZtHeader, config_offset, 64),
    MD_U32(ZtHeader, config_len, 68),
    MD_U32(ZtHeader, uboot_offset, 72),
    MD_U32(ZtHeader, uboot_len, 76),
    MD_U32(ZtHeader, zthead_offset, 80),
    MD_U32(ZtHeader, zthead_len, 84),
    MD_U32(ZtHeader, kernel_offset, 88),
    MD_U32(ZtHeader, kernel_len, 92),
    MD_U32(ZtHeader, romfs_offset, 96),
    MD_U32(ZtHeader, romfs_len, 100),
    MD_U32(ZtHeader, jffs2_offset, 104),
    MD_U32(ZtHeader, jffs2_len, 108),
    MD_HEX(ZtHeader, factory_info_crc, 112, 16),
    MD_HEX(ZtHeader, radio_crc, 128, 16),
    MD_HEX(ZtHeader, uboot_crc, 144, 16),
    MD_HEX(ZtHeader, firmware_crc, 160, 16),
    MD_HEX(ZtHeader, fw_id, 176, 16),
    MD_HEX(ZtHeader, fw_des, 192, 12),
    MD_U32(ZtHeader, fw_id_bl_num, 204),
    MD_HEX(ZtHeader, serviceCRC, 208, 16),
    // A uint32 is four bytes wide; the flag occupies the word up to the next field.
    MD_U32(ZtHeader, isVerified, 224),
    MD_U32(ZtHeader, jffs2RealFsLen, 228),
};
// The options tile the record without a gap: the last one starts at 228 and takes four bytes,
// which gives the 232 bytes of sizeof(ZtHeader).
const ds_segment_desc k_zt_header_seg[] = {MD_SEG("zt_header", DS_LIMIT_RO, DS_ACCESS_ROOT, ZtHeader, k_zt_header_opts)};
const ds_section_desc k_zt_header_sec[] = {{"zt_header", 1, k_zt_header_seg}};
const ds_table_desc k_zt_header_tables[] = {{"zt_header", DS_ATTR_STATIC, 0, 0, 1, k_zt_header_sec}};

// ---- brand_spec

const ds_option_desc k_brand_opts[] = {
    MD_STR(BrandSpecInfo, factory_mode_str, 0, 127),
    MD_STR(BrandSpecInfo, device_type, 128, 63),
    MD_STR(BrandSpecInfo, data_file_prefix, 192, 7),
    MD_STR(BrandSpecInfo, manufacturer, 200, 15),
    MD_STR(BrandSpecInfo, copyright, 216, 63),
    MD_STR(BrandSpecInfo, onvif_name, 280, 31),
    MD_STR(BrandSpecInfo, pwr_mix_key, 312, 31),
    MD_U8(BrandSpecInfo, app_type, 344),
};
// DS_ACCESS_ADMIN here, where the other segments of these modules carry DS_ACCESS_ROOT; keep the
// difference when copying a segment line.
const ds_segment_desc k_brand_seg[] = {MD_SEG("info", DS_LIMIT_RO, DS_ACCESS_ADMIN, BrandSpecInfo, k_brand_opts)};
const ds_section_desc k_brand_sec[] = {{"info", 1, k_brand_seg}};
const ds_table_desc k_brand_tables[] = {{"info", DS_ATTR_STATIC, 0, 0, 1, k_brand_sec}};

// ---- lens_info

const ds_option_desc k_lens_opts[] = {MD_U32(LensInfo, focal_length, 0), MD_U32(LensInfo, max_focal_length, 4)};
const ds_segment_desc k_lens_seg[] = {MD_SEG("info", DS_LIMIT_RO, DS_ACCESS_ROOT, LensInfo, k_lens_opts)};
const ds_section_desc k_lens_sec[] = {{"info", 1, k_lens_seg}};
// Table and section names differ: the table is "lens_info", its section "info". A lookup by table
// name must use the first.
const ds_table_desc k_lens_tables[] = {{"lens_info", DS_ATTR_STATIC, 0, 0, 1, k_lens_sec}};

// The descriptors refer to one another by address, so each level stands below the one it points
// to: options, segments, sections, tables, module. All are namespace-scope constants with static
// lifetime, so the pointers passed at registration stay valid until the process ends.
const ds_module_desc k_zt_manage = MD_TABLES_ONLY("zt_manage", k_zt_tables);
const ds_module_desc k_device_info = MD_TABLES_ONLY("device_info", k_device_info_tables);
const ds_module_desc k_zt_header = MD_TABLES_ONLY("zt_header", k_zt_header_tables);
const ds_module_desc k_brand_spec = MD_TABLES_ONLY("brand_spec", k_brand_tables);
const ds_module_desc k_lens_info = MD_TABLES_ONLY("lens_info", k_lens_tables);

} // namespace

// Returning means that all five modules are registered, because models_register_module aborts the
// process when the store hands back NULL. The caller has no error to handle and no half-registered
// state to undo.
extern "C" void device_models_register(void)
{
    // The module name is given twice, here and inside the descriptor, and this code does not
    // compare the two, so rename both together.
    models_register_module("zt_manage", &k_zt_manage);
    models_register_module("device_info", &k_device_info);
    models_register_module("zt_header", &k_zt_header);
    models_register_module("brand_spec", &k_brand_spec);
    models_register_module("lens_info", &k_lens_info);
}
