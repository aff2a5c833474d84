// The ISP partition at start-up: a tuning archive in partition 2 unpacks
// under the root's "/tmp"; other compression types, a wrong MD5, an erased
// partition and members that climb out of "/tmp" leave nothing behind.
#include "devmgmt/isp_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <mbedtls/md5.h>
#include <sys/stat.h>

#include "core/flash/flash.h"
#include "ds_fixture.h"

namespace {

namespace fs = std::filesystem;

// Overwrites four bytes in place, most significant first; the string must already reach `at` + 4.
// 0x01020304 is stored as 01 02 03 04.
void put_be32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = char(v >> (24 - 8 * i));
}

// A missing file reads as an empty string, so comparing with expected content also fails when the
// file is not there.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A partition image: header with the given fields, then the data.
std::string isp_image(const std::string &data, uint32_t compress, uint32_t version = 3,
                      const char *dev_name = "C100_1.0", const char *sw = "1.0.0")
{
    // The zero fill ends the two names, which are copied without their terminators. dev_name has
    // to end before offset 68, where the compression type starts.
    std::string b(ISP_HEADER_LEN, '\0');
    std::memcpy(&b[4], dev_name, std::strlen(dev_name));
    put_be32(b, 68, compress);
    put_be32(b, 72, version);
    put_be32(b, 76, uint32_t(data.size()));
    // The MD5 covers the data only. A test can change header fields such as the length at 76
    // afterwards without also breaking the checksum.
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                    reinterpret_cast<unsigned char *>(&b[80]));
    std::memcpy(&b[96], sw, std::strlen(sw));
    return b + data;
}

class IspLoaderTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        fs::create_directories(root_ + "/etc");
        // Makes partition 2 0x20000 bytes long; the length cases of RefusedPartitionsLeaveNothing
        // are computed from this size.
        std::ofstream(root_ + "/etc/flash_layout") << "part 2 0x20000\n";
        // Comes after the layout is written so that the new size is the one used. TearDown resets
        // again, so this root's size does not carry over to the next test.
        flash_size_cache_reset();
        work_ = root_ + "/work";
        fs::create_directories(work_ + "/src/base-files/etc");
        std::ofstream(work_ + "/src/base-files/etc/isp.config") << "{\"tuned\":1}\n";
    }
    void TearDown() override
    {
        flash_size_cache_reset();
        DsTest::TearDown();
    }
    // A gzip tar of the source tree's "base-files"; `extra` are more tar
    // arguments (placed before the member list).
    std::string archive(const std::string &extra = "")
    {
        std::string out = work_ + "/a.tgz";
        std::string cmd = "tar -czf " + out + " -C " + work_ + "/src " + extra + " base-files 2>/dev/null";
        // ASSERT cannot be used in a function that returns a value, so a failing tar is recorded
        // and the test goes on with whatever the file holds.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return slurp(out);
    }
    // A failed ASSERT here leaves only this helper; the calling test continues.
    void flash(const std::string &img)
    {
        ASSERT_EQ(flash_write_isp(img.data(), uint32_t(img.size())), 0);
    }
    bool tmp_has(const std::string &rel) const { return fs::exists(root_ + "/tmp/" + rel); }
    std::string work_;
};

TEST_F(IspLoaderTest, ArchiveUnpacksUnderTmp)
{
    flash(isp_image(archive(), ISP_COMPRESS_TAR_GZ));
    EXPECT_EQ(system_load_isp(), 0);
    EXPECT_EQ(slurp(root_ + "/tmp/base-files/etc/isp.config"), "{\"tuned\":1}\n");
    EXPECT_FALSE(tmp_has("isp_config.bin"));
    // system_load_isp() also returns 0 for partitions it refuses, so the unpacked file and the
    // silent log are what show success.
    EXPECT_EQ(count_logs("[SYSTEM]"), 0);
}

TEST_F(IspLoaderTest, RefusedPartitionsLeaveNothing)
{
    struct Case {
        const char *name;
        int kind;   // 0 compression 2, 1 wrong md5, 2 erased, 3 length past partition
        const char *log;
    } cases[] = {
        {"compress_type_2", 0, "[SYSTEM]Compress type not supported"},
        {"md5_mismatch", 1, "[SYSTEM]Check md5 failed"},
        {"erased", 2, "[SYSTEM]Isp data length is too long"},
        {"length_past_partition", 3, "[SYSTEM]Isp data length is too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Logs and unpacked files of the previous case must go first, or the count of 1 and the
        // check for "base-files" would pick them up.
        logs.clear();
        fs::remove_all(root_ + "/tmp/base-files");
        std::string img = isp_image(archive(), c.kind == 0 ? 2 : ISP_COMPRESS_TAR_GZ);
        // Flips one bit of the data after the MD5 was stored in the header.
        if (c.kind == 1)
            img[ISP_HEADER_LEN + 10] ^= 1;
        // With every byte 0xff the length field reads 0xFFFFFFFF, which is why an erased partition
        // is reported as too long.
        if (c.kind == 2)
            img.assign(0x20000, '\xff');
        // Header and data together would end one byte past the partition. Only the length field
        // says so; the image written is no longer than before.
        if (c.kind == 3)
            put_be32(img, 76, 0x20000 - ISP_HEADER_LEN + 1);
        flash(img);
        EXPECT_EQ(system_load_isp(), 0);
        EXPECT_EQ(count_logs(c.log), 1);
        EXPECT_FALSE(tmp_has("base-files"));
        EXPECT_FALSE(tmp_has("isp_config.bin"));
    }
}

TEST_F(IspLoaderTest, MemberClimbingOutOfTmpLandsNowhere)
{
    // "../x" kept as it is by -P: the extraction must not write above "/tmp".
    std::ofstream(work_ + "/src/x") << "escaped\n";
    std::string out = work_ + "/up.tgz";
    // --transform renames the member "x" to "../x", and without -P tar would strip the "../"
    // again.
    std::string cmd = "tar -czPf " + out + " -C " + work_ + "/src --transform=s,^x,../x, x 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string listing = work_ + "/list";
    ASSERT_EQ(std::system(("tar -tzPf " + out + " > " + listing).c_str()), 0);
    // Makes sure the archive really holds the climbing name; otherwise the checks below would pass
    // without proving anything.
    ASSERT_EQ(slurp(listing), "../x\n");
    flash(isp_image(slurp(out), ISP_COMPRESS_TAR_GZ));
    EXPECT_EQ(system_load_isp(), 0);
    // "../x" seen from the root's "/tmp" is this path. The next check rules out that the member
    // was stored inside "/tmp" under a shortened name.
    EXPECT_FALSE(fs::exists(root_ + "/x"));
    EXPECT_FALSE(tmp_has("x"));
    EXPECT_EQ(count_logs("[SYSTEM]Prepare isp failed"), 1);
}

TEST_F(IspLoaderTest, LinkedDirectoriesKeepTheirTargetsModes)
{
    // "base-files" and "radio" as links out of "/tmp": the loader's chmod -R
    // must not reach what they point at (GNU tar makes such links).
    fs::create_directories(root_ + "/outside/sub");
    // 0700 differs from what a recursive chmod opening up the files would leave, so a change that
    // came through a link shows up below.
    chmod((root_ + "/outside").c_str(), 0700);
    chmod((root_ + "/outside/sub").c_str(), 0700);
    fs::remove_all(work_ + "/src/base-files");
    fs::create_symlink(root_ + "/outside", work_ + "/src/base-files");
    // Resolved from the root's "/tmp" this link reaches the same "outside" directory, so an
    // absolute and a relative link are both covered. tar stores the link text and does not follow
    // it.
    fs::create_symlink("../outside", work_ + "/src/radio");
    std::string out = work_ + "/links.tgz";
    ASSERT_EQ(std::system(("tar -czf " + out + " -C " + work_ + "/src base-files radio").c_str()), 0);
    flash(isp_image(slurp(out), ISP_COMPRESS_TAR_GZ));
    EXPECT_EQ(system_load_isp(), 0);
    // The link must really have been unpacked, or the unchanged modes would mean nothing.
    ASSERT_TRUE(fs::is_symlink(root_ + "/tmp/base-files"));
    EXPECT_EQ(fs::status(root_ + "/outside").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root_ + "/outside/sub").permissions(), fs::perms::owner_all);
    EXPECT_EQ(count_logs("is not a directory, its modes are left alone"), 2);
}

TEST(IspHeader, FieldsAndErasedHeader)
{
    // Four different bytes in the version show any mistake in byte order.
    std::string img = isp_image("abc", 1, 0x01020304, "C100_2.0", "9.9.9 Build 1");
    IspHeader h;
    ASSERT_EQ(isp_header_parse(reinterpret_cast<const uint8_t *>(img.data()), img.size(), &h), 0);
    EXPECT_STREQ(h.dev_name, "C100_2.0");
    EXPECT_EQ(h.compress_type, 1u);
    EXPECT_EQ(h.version, 0x01020304u);
    EXPECT_EQ(h.data_len, 3u);
    EXPECT_STREQ(h.sw_version, "9.9.9 Build 1");
    EXPECT_EQ(h.erased, 0);
    EXPECT_TRUE(isp_data_md5_ok(&h, reinterpret_cast<const uint8_t *>(img.data()) + ISP_HEADER_LEN, 3));
    EXPECT_FALSE(isp_data_md5_ok(&h, reinterpret_cast<const uint8_t *>("abd"), 3));

    // Names that fill the whole field stay terminated.
    std::string full(ISP_HEADER_LEN, 'N');
    ASSERT_EQ(isp_header_parse(reinterpret_cast<const uint8_t *>(full.data()), full.size(), &h), 0);
    // The header has no zero byte at all here, so the terminator must come from the parser, in a
    // place beyond the field's full length.
    EXPECT_EQ(std::strlen(h.dev_name), size_t(ISP_DEV_NAME_LEN));
    EXPECT_EQ(std::strlen(h.sw_version), size_t(ISP_SW_VERSION_LEN));

    std::string erased(ISP_HEADER_LEN, '\xff');
    // An erased header still parses with 0; only the `erased` flag tells it apart, so callers have
    // to look at it.
    ASSERT_EQ(isp_header_parse(reinterpret_cast<const uint8_t *>(erased.data()), erased.size(), &h), 0);
    EXPECT_EQ(h.erased, 1);
    // One byte short of a header is refused.
    EXPECT_EQ(isp_header_parse(reinterpret_cast<const uint8_t *>(erased.data()), ISP_HEADER_LEN - 1, &h), -1);
}

} // namespace
