// Image checks on a device that runs a known image: the refusals with their
// codes, crafted lengths and offsets that point past the received bytes,
// the parts that changed, the ISP block, and the verdict a cloud download
// reads back.
#include "app/models.h"
#include "devmgmt/fw_check.h"
#include "devmgmt/isp_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "cloud/cloud_models.h"
#include "devmgmt/upgrade.h"
#include "ds_fixture.h"
#include "platform/idle_worker.h"
#include "fw_image_tool.h"

namespace {

namespace fs = std::filesystem;
// Builds signed images with chosen flaws and feeds them to the checks of a device whose flash
// holds a known base image. The fixture installs that image, mirrors its header into the datastore
// and loads the device's identity, which each full check compares against. Tests then look at the
// return code, the decision about changed parts, the ISP partition or the stored cloud verdict.
// Checking can decrypt an image in place, so who owns the buffer, and for how long, matters
// throughout.
const std::string kHw = "--hwid 4F525641433130300000000000000001 ";
// Options are joined as plain text: kHw ends in a space and can be followed directly, while this
// id needs one added after it.
const char *kBaseId = "0000000000000000000000000000BA5E";

class FwCheckTest : public DsTest {
protected:
    // A fatal assertion in here keeps the test body from running, so no test works on a
    // half-prepared device.
    void SetUp() override
    {
        DsTest::SetUp();
        ASSERT_FALSE(FwTool::keys().empty());
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Sizes remembered from another root must not be used for the files just copied.
        flash_size_cache_reset();
        FwTool::install_keys(root_);
        // The order matters: models are registered, then the datastore is modelled from them, then
        // defaults are loaded into it.
        orva_models_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        // The device runs the base image: its partitions and header mirror.
        std::vector<uint8_t> base = FwTool::build(root_ + "/base.bin", kHw + "--fw-id " + kBaseId + " --content-seed base");
        ASSERT_FALSE(base.empty());
        // The tool puts the parts of base.bin into the root's flash, which makes the base image
        // the running one.
        std::string cmd = "/usr/bin/python3 " ORVA_TEST_SOURCE_DIR "/tools/mkfw.py install " + root_ + " " + root_ +
                          "/base.bin --key2048 " + FwTool::keys() + "/fw2048.pem";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        uint8_t hdr[FW_ZT_HEADER_LEN];
        // The header is read back from flash instead of taken from `base`, so the datastore
        // mirrors what was really installed.
        ASSERT_EQ(flash_read_zt_header(hdr, sizeof hdr), 0);
        ASSERT_EQ(ds_write("/zt_header/zt_header", hdr, sizeof hdr), int(sizeof hdr));
        // Comes last, once flash and datastore both describe the base image.
        ASSERT_EQ(origin_info_init(&id_), 0);
    }
    void TearDown() override
    {
        flash_size_cache_reset();
        DsTest::TearDown();
    }
    // Every call reuses the same file, but the returned bytes are separate, so earlier images stay
    // valid. An empty result means the build failed.
    std::vector<uint8_t> image(const std::string &opts)
    {
        return FwTool::build(root_ + "/img.bin", opts);
    }
    // Takes the image by value because check_firmware changes it in place; the caller's bytes can
    // be checked again. The copy is gone on return, so only the flags in `d` may be used
    // afterwards, not its pointers into the image.
    int check(std::vector<uint8_t> img, int precheck = 0, fw_decision *d = nullptr)
    {
        return check_firmware(img.data(), img.size(), &id_, precheck, d);
    }
    origin_info id_;
};

// Most cases carry the id ending in A1, which differs from the base, so a refusal there comes from
// the one option varied. Two cases show that either likeness is enough for FW_ERR_SAME: the base
// id with other contents, and a new id with the base contents. A hardware id may stand anywhere in
// the list, as the second_hwid_listed case shows.
TEST_F(FwCheckTest, Refusals)
{
    struct Case {
        const char *name;
        std::string opts;
        // Some refusals have a code of their own, others are a plain -1. The RSA-1024 layout is
        // taken or refused depending on how the test tool was built.
        int want;
    } cases[] = {
        {"new_image", kHw + "--fw-id 000000000000000000000000000000A1", 0},
        {"same_fw_id", kHw + "--fw-id " + kBaseId + " --content-seed other", FW_ERR_SAME},
        {"hwid_not_listed", "--hwid 4F525641433130300000000000000002 --fw-id 000000000000000000000000000000A1",
         FW_ERR_HWID},
        {"second_hwid_listed",
         "--hwid 4F525641433130300000000000000002 " + kHw + "--fw-id 000000000000000000000000000000A1", 0},
        {"vendor", kHw + "--vendor 5 --fw-id 000000000000000000000000000000A1", FW_ERR_VENDOR},
        {"zone", kHw + "--zone 7 --fw-id 000000000000000000000000000000A1", FW_ERR_ZONE},
        {"contents_05", kHw + "--contents 0x0500 --fw-id 000000000000000000000000000000A1", FW_ERR_NOT_SUPPORTED},
        {"contents_03", kHw + "--contents 0x0300 --fw-id 000000000000000000000000000000A1", FW_ERR_NOT_SUPPORTED},
        {"contents_06", kHw + "--contents 0x0600 --fw-id 000000000000000000000000000000A1", 0},
        {"other_extension_bits", kHw + "--contents 0x0701 --fw-id 000000000000000000000000000000A1",
         FW_ERR_INTERNAL},
        {"no_extension_marker", kHw + "--no-ext --fw-id 000000000000000000000000000000A1", FW_ERR_FLASH},
        {"same_parts_new_id", kHw + "--fw-id 000000000000000000000000000000A1 --content-seed base", FW_ERR_SAME},
        {"rsa1024_layout", kHw + "--layout 256 --fw-id 000000000000000000000000000000A1", FwTool::kRsa1024 ? 0 : -1},
        {"salt_32", kHw + "--salt-len 32 --fw-id 000000000000000000000000000000A1", -1},
        // Lengths and offsets from a validly signed header that point past
        // the image.
        {"hwid_count_past_end", kHw + "--hwid-count 65535 --fw-id 000000000000000000000000000000A1", -1},
        {"header_length_past_end", kHw + "--header-len 65535 --truncate 70000 --fw-id 000000000000000000000000000000A1", -1},
        {"cut_in_embedded_header", kHw + "--truncate 4500 --fw-id 000000000000000000000000000000A1", -1},
        {"cut_before_extension", kHw + "--truncate 50000 --fw-id 000000000000000000000000000000A1", FW_ERR_FLASH},
        {"jffs2_length_huge", kHw + "--zt-set jffs2RealFsLen=4000000000 --fw-id 000000000000000000000000000000A1",
         FW_ERR_FLASH},
        {"kernel_length_huge", kHw + "--zt-set kernel_len=0xFFFFFF00 --fw-id 000000000000000000000000000000A1",
         FW_ERR_FLASH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = image(c.opts);
        // Stops at a failed build, which would otherwise look like a refusal by the check.
        ASSERT_FALSE(img.empty());
        EXPECT_EQ(check(img), c.want);
    }
    std::vector<uint8_t> short_img = image(kHw + "--fw-id 000000000000000000000000000000A1");
    // A valid image cut down to 307 bytes, so its length alone is what gets it refused.
    short_img.resize(307);
    EXPECT_EQ(check(short_img), -1);
    // At least one, since earlier cases in this test may have logged the same line.
    EXPECT_GE(count_logs("[UPGRADE]Wrong Upgrade Firmware."), 1);
}

TEST_F(FwCheckTest, DecisionsAndRecoveryMode)
{
    fw_decision d;
    // `d` is shared by the checks below; each must return 0 before its flags are read.
    ASSERT_EQ(check(image(kHw + "--contents 0x0600 --fw-id 000000000000000000000000000000A1"), 0, &d), 0);
    EXPECT_TRUE(d.no_bootloader);
    EXPECT_TRUE(d.kernel_romfs_changed);
    // A new kernel with the running bootloader.
    ASSERT_EQ(check(image(kHw + "--fw-id 000000000000000000000000000000A2 --uboot-seed base"), 0, &d), 0);
    EXPECT_FALSE(d.no_bootloader);
    EXPECT_FALSE(d.bootloader_changed);
    EXPECT_TRUE(d.kernel_romfs_changed);
    // Recovery mode takes the running image again.
    std::vector<uint8_t> same = image(kHw + "--fw-id " + kBaseId + " --content-seed base");
    // Shows the refusal first, so that the marker file written next is the only difference when
    // the same bytes are taken.
    EXPECT_EQ(check(same), FW_ERR_SAME);
    std::ofstream(root_ + "/tmp/recovery_mode") << "";
    EXPECT_EQ(check(same, 0, &d), 0);
    // Reported as changed although the parts equal the running ones, so recovery writes them
    // anyway.
    EXPECT_TRUE(d.kernel_romfs_changed);
}

TEST_F(FwCheckTest, PreCheckPutsTheImageBack)
{
    std::vector<uint8_t> img = image(kHw + "--fw-id 000000000000000000000000000000A1");
    std::vector<uint8_t> before = img;
    // Works on `img` itself and not on the helper's copy, or a change left behind would go unseen.
    EXPECT_EQ(fw_check_before_upgrade(img.data(), img.size()), 0);
    EXPECT_EQ(img, before);
    // A 32-byte salt passes the pre-check; the full check refuses it.
    std::vector<uint8_t> s32 = image(kHw + "--salt-len 32 --fw-id 000000000000000000000000000000A1");
    EXPECT_EQ(fw_check_before_upgrade(s32.data(), s32.size()), 0);
    // Uses the very buffer the pre-check has just handled.
    EXPECT_EQ(check(s32), -1);
    EXPECT_EQ(fw_check_before_upgrade(nullptr, 10), FW_ERR_INTERNAL);
}

TEST_F(FwCheckTest, IspBlock)
{
    std::string data_path = root_ + "/isp.tgz";
    // The data is 3000 equal bytes, not a real archive; 0x5A is easy to tell from the 0xFF of
    // erased flash.
    FwTool::write(data_path, std::vector<uint8_t>(3000, 0x5A));
    // The partition holds version 1 for this device.
    std::string cmd = "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" ORVA_TEST_SOURCE_DIR
                      "/tools'); import mkfw; open('" +
                      root_ + "/p2.bin','wb').write(mkfw.isp_block(b'old', 'C100 1.0_1.0', 1, '1.0.0'))\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<uint8_t> p2 = FwTool::read(root_ + "/p2.bin");
    // This block is the starting point of each case and is written again at the end of each
    // accepted one.
    ASSERT_EQ(flash_write_isp(p2.data(), uint32_t(p2.size())), 0);
    struct Case {
        const char *name;
        std::string isp;
        int want;
        // The same version still needs a write when the data differs: version 1 holds 'old' here,
        // and the image brings 3000 other bytes.
        int needs_write;
    } cases[] = {
        {"new_version", "--isp-version 2", 0, 1},
        {"same_version_new_data", "--isp-version 1", 0, 1},
        {"other_device", "--isp-version 2 --isp-name C200_1.0", FW_ERR_INTERNAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fw_decision d;
        // The case's own options come last, so that in other_device its --isp-name replaces the
        // matching name given before it.
        std::vector<uint8_t> img = image(kHw + "--fw-id 000000000000000000000000000000A1 --contents 0x1700 --isp-data " +
                                         data_path + " --isp-name 'C100 1.0_1.0' " + c.isp);
        ASSERT_FALSE(img.empty());
        // check_firmware decrypts in place: the decision points into `img`.
        ASSERT_EQ(check_firmware(img.data(), img.size(), &id_, 0, &d), c.want);
        // A refused image wrote nothing, so there is neither a decision to read nor a partition to
        // restore.
        if (c.want != 0)
            continue;
        EXPECT_EQ(d.isp_needs_write, c.needs_write);
        ASSERT_NE(d.isp_entry, nullptr);
        // Has to run while `img` is alive, because the entry points into its decrypted bytes.
        ASSERT_EQ(upgrade_fw_isp(d.isp_entry, d.isp_entry_len), 0);
        IspHeader h;
        ASSERT_EQ(isp_header_read(&h, nullptr), 0);
        EXPECT_STREQ(h.dev_name, "C100 1.0_1.0");
        EXPECT_EQ(h.data_len, 3000u);
        // The partition is rewritten whole: erased after the block.
        std::vector<uint8_t> part(flash_get_isp_size());
        ASSERT_EQ(flash_read_isp(part.data(), uint32_t(part.size())), 0);
        // Data offsets run from 0 to 2999, so 2999 is the last byte written and 3000 the first
        // erased one.
        EXPECT_EQ(part[ISP_HEADER_LEN + 2999], 0x5A);
        EXPECT_EQ(part[ISP_HEADER_LEN + 3000], 0xFF);
        EXPECT_EQ(part.back(), 0xFF);
        // Puts version 1 back; otherwise the next case would be compared with the block just
        // written.
        ASSERT_EQ(flash_write_isp(p2.data(), uint32_t(p2.size())), 0);
    }
    // An erased partition on a device with a MAC refuses ISP blocks.
    std::vector<uint8_t> erased(flash_get_isp_size(), 0xFF);
    ASSERT_EQ(flash_write_isp(erased.data(), uint32_t(erased.size())), 0);
    std::vector<uint8_t> img = image(kHw + "--fw-id 000000000000000000000000000000A1 --contents 0x1700 --isp-data " +
                                     data_path + " --isp-name 'C100 1.0_1.0'");
    EXPECT_EQ(check(img), FW_ERR_INTERNAL);
    EXPECT_EQ(count_logs("[UPGRADE]Isp partition is default but mac is not default"), 1);
}

// The cloud client reads the verdict on its download from "client_info":
// 1 for an image that was taken, 2 for a refused one; other sources leave
// it alone.
TEST_F(FwCheckTest, CloudDownloadVerdict)
{
    // The verdict may be written by the idle worker, so it has to run before the first image goes
    // in.
    ASSERT_EQ(idle_worker_init(), 0);
    struct Case {
        const char *name;
        std::string opts;
        // 2 stands for a finished download in these cases; with 0 the refusal must leave the
        // stored verdict as it was.
        int32_t download_status;
        int want_rc;
        int32_t want_verify;
    } cases[] = {
        {"downloaded_taken", kHw + "--fw-id 000000000000000000000000000000C1", 2, 0, 1},
        {"downloaded_other_vendor", kHw + "--vendor 5 --fw-id 000000000000000000000000000000C2", 2, FW_ERR_VENDOR, 2},
        {"downloaded_flipped", kHw + "--flip 20000 --fw-id 000000000000000000000000000000C3", 2, -1, 2},
        {"downloaded_same", kHw + "--fw-id " + std::string(kBaseId) + " --content-seed other", 2, FW_ERR_SAME, 2},
        {"no_download_refused", kHw + "--zone 7 --fw-id 000000000000000000000000000000C4", 0, FW_ERR_ZONE, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudClientInfo ci{};
        ci.fw_download_status = c.download_status;
        // 7 is neither verdict, so a value left alone can be told from one written as 1 or 2.
        ci.fw_verify_status = 7;   // what was there before
        ASSERT_EQ(ds_write(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci), int(sizeof ci));
        std::vector<uint8_t> img = image(c.opts);
        ASSERT_FALSE(img.empty());
        // Goes through the whole upgrade entry, not just the check, since the verdict is stored
        // along that path.
        EXPECT_EQ(firmware_upgrade_core(img.data(), img.size()), c.want_rc);
        iw_drain();   // a queued write ends before `img` goes
        // Reads over the same struct, so the comparison sees the datastore's value and not the one
        // set above.
        ASSERT_EQ(ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci), int(sizeof ci));
        EXPECT_EQ(ci.fw_verify_status, c.want_verify);
        // Clears what this upgrade left behind, so a taken image does not influence the next case.
        upgrade_reset_state();
    }
}

} // namespace
