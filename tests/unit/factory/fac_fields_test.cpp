// The factory fields over a real factory partition and store: what lands in
// flash, the once-per-boot rule, the mirrors and the link's notice, the
// multi-field writer and the ISP image.
#include "models_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "camera/osd_models.h"
#include "core/facinfo/facinfo.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/tlv/tlv.h"
#include "devmgmt/factory/fac_fields.h"
#include "devmgmt/factory/mactool.h"
#include "platform/bytes.h"
#include "platform/msg.h"

namespace {

std::vector<std::vector<uint8_t>> g_mac_msgs;
int g_saves;
void count_save() { g_saves++; }

int on_mac(uint32_t, const void *data, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    g_mac_msgs.emplace_back(p, p + len);
    return 0;
}

class FacFieldsTest : public ModelsTest {
protected:
    void SetUp() override
    {
        ModelsTest::SetUp();
        fac_fields_reset_flags();
        g_mac_msgs.clear();
        msg_attach_handler(0x5502, on_mac);
    }
    void TearDown() override
    {
        msg_detach_handler(0x5502, on_mac);
        ModelsTest::TearDown();
    }
    static std::string flash_value(const char *token)
    {
        char buf[8192] = {0};
        return zmp_read_flash(buf, sizeof buf, token) == 0 ? std::string(buf) : std::string("(none)");
    }
    static ZtManageInfo zt()
    {
        ZtManageInfo z{};
        EXPECT_NE(ds_read(ZT_MANAGE_INFO_PATH, &z, sizeof z), 0);
        return z;
    }
};

TEST(PinCheckDigit, Table)
{
    struct {
        const char *pin;
        bool ok;
    } cases[] = {
        {"12345670", true}, {"49205038", false}, {"00000000", true}, {"12345678", false},
        {"1234567", false}, {"123456700", false}, {"1234567a", false}, {"", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(pin_check_digit_valid(c.pin) != 0, c.ok) << c.pin;
    EXPECT_EQ(pin_check_digit_valid(nullptr), 0);
}

TEST_F(FacFieldsTest, PinIsWrittenOncePerBoot)
{
    EXPECT_EQ(write_pin("49205038"), 3) << "wrong check digit";
    EXPECT_EQ(write_pin("123456700"), 1);
    ASSERT_EQ(write_pin("12345670"), 0);
    EXPECT_EQ(flash_value("pin:"), "12345670");
    EXPECT_STREQ(zt().pin, "12345670");
    EXPECT_EQ(write_pin("00000000"), 4);
    EXPECT_EQ(flash_value("pin:"), "12345670") << "the refused write left the flash alone";
    EXPECT_EQ(count_logs("[ZMPD]only allow to write once per boot"), 1);
    fac_fields_reset_flags();   // a restart
    EXPECT_EQ(write_pin("00000000"), 0);
    char pin[9];
    ASSERT_EQ(read_pin(pin, sizeof pin), 0);
    EXPECT_STREQ(pin, "00000000");
    EXPECT_EQ(read_pin(pin, 8), -1) << "buffer below the field's size";
    EXPECT_EQ(count_logs("00000000"), 0) << "a PIN is never logged";
}

TEST_F(FacFieldsTest, ValueChecks)
{
    EXPECT_EQ(write_dev_id("ABC"), 1);
    EXPECT_EQ(write_dev_id(std::string(41, 'A').c_str()), 1);
    EXPECT_EQ(write_dev_id(std::string(40, 'B').c_str()), 0);
    EXPECT_EQ(write_hw_id_des("no brace"), 1);
    EXPECT_EQ(write_hw_id_des("{\"a\":1}"), 0);
    EXPECT_EQ(write_hw_ver(std::string(15, '1').c_str()), 1);
    EXPECT_EQ(write_region("USA"), 1);
    EXPECT_EQ(write_codec_type("1"), 0);
    EXPECT_EQ(write_codec_type("2"), 0) << "the codec type has no once-per-boot flag";
    uint8_t sig[129];
    for (size_t i = 0; i < sizeof sig; i++)
        sig[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(write_flash_sign(sig, 128), 1);
    ASSERT_EQ(write_flash_sign(sig, 129), 0);
    std::string hex = flash_value("flashSign:");
    ASSERT_EQ(hex.size(), 256u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(248), "7C7D7E7F");
    EXPECT_EQ(write_dev_name("erase"), 0);
    EXPECT_EQ(flash_value("devName:"), "erase");
}

TEST_F(FacFieldsTest, MacWriteNotifiesTheLinkAndEntersFactoryMode)
{
    // A fresh record: all-zero MAC reads as the default.
    ASSERT_EQ(write_pin("12345670"), 0);
    char mac[18];
    ASSERT_EQ(read_mac(mac, sizeof mac), 0);
    EXPECT_STREQ(mac, FAC_DEFAULT_MAC);
    EXPECT_EQ(read_mac(mac, 17), -1);
    ZtManageFactoryMode fm{};
    ASSERT_NE(ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm), 0);
    ASSERT_EQ(fm.enabled, 0u) << "the MAC write is what turns factory mode on";

    g_saves = 0;
    ds_set_save_usr_cfg_hook(count_save);
    ASSERT_EQ(write_mac("10-20-30-40-50-6A"), 0);
    ds_set_save_usr_cfg_hook(nullptr);
    EXPECT_GE(g_saves, 1) << "factory mode on is saved";
    settle();
    ASSERT_EQ(g_mac_msgs.size(), 1u);
    const std::vector<uint8_t> want = {0x10, 0x20, 0x30, 0x40, 0x50, 0x6A};
    EXPECT_EQ(g_mac_msgs[0], want);
    EXPECT_EQ(std::memcmp(zt().mac, want.data(), 6), 0);
    DeviceBasicInfo basic;
    ASSERT_NE(ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic), 0);
    EXPECT_EQ(std::memcmp(basic.mac, want.data(), 6), 0);
    fm = {};
    ASSERT_NE(ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm), 0);
    EXPECT_EQ(fm.enabled, 1u);
    EXPECT_EQ(write_mac("10-20-30-40-50-6B"), 4);

    // After a restart, the same MAC again: 0, no flash write, no notice.
    fac_fields_reset_flags();
    g_mac_msgs.clear();
    std::vector<uint8_t> before(flash_get_factory_info_size());
    ASSERT_EQ(flash_read_factory_info(before.data(), static_cast<uint32_t>(before.size())), 0);
    EXPECT_EQ(write_mac("10-20-30-40-50-6A"), 0);
    settle();
    EXPECT_TRUE(g_mac_msgs.empty());
    std::vector<uint8_t> after(before.size());
    ASSERT_EQ(flash_read_factory_info(after.data(), static_cast<uint32_t>(after.size())), 0);
    EXPECT_EQ(before, after);
    EXPECT_EQ(write_mac("10-20-30-40-50-6A-"), 1);
}

TEST_F(FacFieldsTest, DeviceNameMirrors)
{
    DeviceInfo info0{};
    ASSERT_NE(ds_read(DEVICE_INFO_INFO_PATH, &info0, sizeof info0), 0);
    ASSERT_EQ(write_dev_name("Solo"), 0);
    DeviceInfo info{};
    DeviceBasicInfo basic{};
    ASSERT_NE(ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info), 0);
    ASSERT_NE(ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic), 0);
    EXPECT_STREQ(zt().dev_name, "Solo");
    EXPECT_STREQ(basic.device_name, "Solo");
    EXPECT_STREQ(info.device_model, info0.device_model) << "one word changes only the name slots";

    fac_fields_reset_flags();
    ASSERT_EQ(write_dev_name("C200 2.5"), 0);
    ASSERT_NE(ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info), 0);
    ASSERT_NE(ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic), 0);
    EXPECT_STREQ(info.device_model, "C200");
    EXPECT_STREQ(info.hw_version, "2.5");
    EXPECT_EQ(std::string(basic.device_info), std::string("C200 2.5 ") + info.model_description);
    OsdLabel label{};
    if (ds_read(OSD_LABEL1_PATH, &label, sizeof label) != 0) {
        EXPECT_STREQ(label.text, "C200");
    }
}

TEST_F(FacFieldsTest, MultiInfo)
{
    const char *bad_keys[] = {"region:", "nope:"};
    const char *bad_vals[] = {"US", "x"};
    EXPECT_EQ(write_multi_info(bad_keys, bad_vals, 2), 4);
    const char *long_keys[] = {"region:"};
    const char *long_vals[] = {"USA"};
    EXPECT_EQ(write_multi_info(long_keys, long_vals, 1), 4);
    EXPECT_EQ(flash_value("region:"), "(none)") << "nothing written to the erased partition";

    std::string oem(32, 'O');
    const char *keys[] = {"region:", "oemId:", "mac:"};
    const char *vals[] = {"US", oem.c_str(), "AA-BB-CC-DD-EE-01"};
    ASSERT_EQ(write_multi_info(keys, vals, 3), 0);
    EXPECT_EQ(flash_value("region:"), "US");
    EXPECT_EQ(flash_value("oemId:"), oem);
    EXPECT_STREQ(zt().region, "US");
    EXPECT_EQ(std::string(zt().oem_id), oem);
    settle();
    EXPECT_EQ(g_mac_msgs.size(), 1u);
    EXPECT_EQ(write_region("JP"), 4) << "the multi-field write set the region's flag";

    char r[3], o[33];
    char *outs[] = {r, o};
    const char *rk[] = {"region:", "oemId:"};
    ASSERT_EQ(read_multi_info(outs, rk, 2), 0);
    EXPECT_STREQ(r, "US");
    EXPECT_EQ(std::string(o), oem);
}

std::vector<uint8_t> isp_image(size_t data_len)
{
    std::vector<uint8_t> img(256 + data_len, 0);
    for (size_t i = 0; i < data_len; i++)
        img[256 + i] = static_cast<uint8_t>(i * 7);
    put_be32(&img[72], 1234);
    put_be32(&img[76], static_cast<uint32_t>(data_len));
    facinfo_md5(&img[80], &img[256], data_len);
    std::memcpy(&img[96], "isp v 1", 7);
    return img;
}

TEST_F(FacFieldsTest, IspImage)
{
    uint32_t psize = flash_get_isp_size();
    ASSERT_GT(psize, 1000u);
    std::vector<uint8_t> erased(psize, 0xFF);
    ASSERT_EQ(flash_write_isp(erased.data(), psize), 0);
    char none[16];
    EXPECT_EQ(read_isp_version(none, sizeof none), -1) << "an erased partition has no version";
    EXPECT_EQ(read_isp_sw_version(none, sizeof none), -1);
    auto img = isp_image(1000);
    auto bad = img;
    bad[300] ^= 1;
    EXPECT_EQ(write_isp(bad.data(), bad.size()), 2);
    std::vector<uint8_t> part(psize);
    ASSERT_EQ(flash_read_isp(part.data(), psize), 0);
    EXPECT_NE(std::memcmp(part.data(), img.data(), 256), 0) << "a refused image writes nothing";
    auto big = isp_image(psize - 255);
    EXPECT_EQ(write_isp(big.data(), big.size()), 2);
    auto shortimg = img;
    put_be32(&shortimg[76], 2000);
    EXPECT_EQ(write_isp(shortimg.data(), shortimg.size()), 2) << "a length beyond the image given";

    ASSERT_EQ(write_isp(img.data(), img.size()), 0);
    ASSERT_EQ(flash_read_isp(part.data(), psize), 0);
    EXPECT_EQ(std::memcmp(part.data(), img.data(), img.size()), 0);
    EXPECT_EQ(part[img.size()], 0xFF);
    EXPECT_EQ(part[psize - 1], 0xFF);
    EXPECT_EQ(write_isp(img.data(), img.size()), 4);
    char v[16];
    ASSERT_EQ(read_isp_version(v, sizeof v), 0);
    EXPECT_STREQ(v, "1234");
    ASSERT_EQ(read_isp_sw_version(v, 9), 0);
    EXPECT_STREQ(v, "isp_v_1");
}

// The ISP image as a station sends it (MacTool write 14): chunks of a flag
// byte and 15360 data bytes, flag 1 while more follow. Chunks that would
// overrun the transfer's buffer (the partition and its header) are refused
// and the transfer is dropped: the next image starts afresh.
TEST_F(FacFieldsTest, IspTransferThatWouldOverrunIsDiscarded)
{
    mactool_reset_state();
    // A chunk: the flag byte and the data, as one TLV record.
    auto chunk = [](const std::vector<uint8_t> &v) {
        std::vector<uint8_t> rec(tlv_size(v.size()));
        tlv_put(rec.data(), 14, static_cast<uint16_t>(v.size()), v.data());
        return execute_mt_tlv_data(rec.data(), rec.size());
    };
    const size_t psize = flash_get_isp_size(), step = 15360;
    std::vector<uint8_t> filler(1 + step, 0x5A);
    filler[0] = 1;
    size_t sent = 0;
    int rc = 0;
    while ((rc = chunk(filler)) == 0) {
        sent += step;
        ASSERT_LE(sent, psize + 256) << "a chunk beyond the buffer was taken";
    }
    EXPECT_EQ(rc, 2);
    EXPECT_GT(sent + step, psize + 256) << "refused before the buffer was full";

    auto img = isp_image(1000);
    std::vector<uint8_t> last = {0};
    last.resize(1 + img.size());
    std::copy(img.begin(), img.end(), last.begin() + 1);
    ASSERT_EQ(chunk(last), 0) << "the dropped chunks are not part of the next image";
    std::vector<uint8_t> part(psize);
    ASSERT_EQ(flash_read_isp(part.data(), static_cast<uint32_t>(psize)), 0);
    EXPECT_EQ(std::memcmp(part.data(), img.data(), img.size()), 0);
}

} // namespace
