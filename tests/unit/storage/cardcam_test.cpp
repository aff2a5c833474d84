// The disk layer's card checks and parsers, the fake-capacity test over a
// wrapping card, the disk-management texts, the console's parameter parser
// and the disk manager's thread driven through its queue.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <vector>

#include "storage/card/stg_console.h"
#include "storage/card/stg_diskmgr.h"
#include "storage/card/stm_disk.h"
#include "storage/storage_api.h"
#include "storage/storage_module.h"

namespace {

// Each text is given to both parsers, and a malformed one must be refused by both. A line end
// after the 32 digits is accepted, other trailing text is not. Protection follows the two low bits
// of digit 28, counted from 0: "3" is 0011 and gives 1, "4" is 0100 and gives 0.
TEST(CardRegs, CidAndCsd)
{
    struct Case {
        const char *text;
        int cid, wp;
    } cases[] = {
        {"035344534430384780123456780102e5\n", 1, 0},
        {"005344534430384780123456780102e5", 8, 0},
        {"035344534430384780123456780132e5", 1, 1},    // digit 28 "3"
        {"035344534430384780123456780142e5", 1, 0},    // "4": no protection
        {"0353445344303847801234567801D2e5", 1, 1},    // "D" = 13, low bits 01
        {"0353445344303847801234567801c2e5", 1, 0},    // "c" = 12
        {"03534453443038478012345678011", -1, -1},     // short
        {"035344534430384780123456780112eZ", -1, -1},  // not hexadecimal
        {"035344534430384780123456780112e5 x", -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stm_parse_cid(c.text, strlen(c.text)), c.cid) << c.text;
        EXPECT_EQ(stm_parse_csd_wp(c.text, strlen(c.text)), c.wp) << c.text;
    }
}

TEST(KernelVersion, Parse)
{
    struct tm tm;
    const char *t = "#1 SMP PREEMPT Tue Dec 24 10:11:12 CST 2024\n";
    ASSERT_EQ(stm_parse_kernel_version(t, strlen(t), &tm), 0);
    // struct tm counts years from 1900 and months from 0, so 2024 becomes 124 and December 11. The
    // zone word is not applied: the hour stays 10.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 24);
    EXPECT_EQ(tm.tm_hour, 10);
    EXPECT_EQ(tm.tm_min, 11);
    EXPECT_EQ(tm.tm_sec, 12);
    // Covers an empty text, one without the expected date, an unknown word in place of the date's
    // start, day 32, an incomplete time and a missing year.
    const char *bad[] = {"", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)", "#1 Foo 24 10:11:12 CST 2024",
                         "#1 SMP Tue Dec 32 10:11:12 CST 2024", "#1 SMP Tue Dec 24 10:61 CST 2024",
                         "#1 SMP Tue Dec 24 10:11:12 CST"};
    for (const char *b : bad)
        EXPECT_EQ(stm_parse_kernel_version(b, strlen(b), &tm), -1) << b;
}

TEST(DiskTexts, Names)
{
    EXPECT_STREQ(stm_disk_status_name(1), "unformatted");
    EXPECT_STREQ(stm_disk_status_name(3), "normal");
    EXPECT_STREQ(stm_disk_status_name(9), "abnormal");
    EXPECT_STREQ(stm_detect_status_name(8), "cid_illegal");
    EXPECT_STREQ(stm_detect_status_name(4), "dilatant_suspect");
    EXPECT_STREQ(stm_detect_status_name(11), "NONE");
    char b[32];
    // Units step by 1024 with one decimal: 1536 / 1024 gives "1.5KB", while 1000 is still below
    // the first step and is shown in bytes.
    struct {
        uint64_t v;
        const char *want;
    } sizes[] = {{0, "0B"}, {1000, "1000B"}, {1536, "1.5KB"}, {1073741824, "1.0GB"}, {7516192768ull, "7.0GB"},
                 {3u << 20, "3.0MB"}};
    for (auto &s : sizes) {
        stm_size_text(s.v, b, sizeof b);
        EXPECT_STREQ(b, s.want);
    }
}

TEST(DiskTexts, FormatHdValue)
{
    int64_t v = 0;
    EXPECT_EQ(stm_parse_disk_text("1", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(stm_parse_disk_text("+1", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(stm_parse_disk_text("-2", &v), 0);
    EXPECT_EQ(v, -2);
    // The whole text must be a number, with no spaces and no lone sign. The last value would fit
    // the 64-bit result, so the accepted range is narrower than the type.
    for (const char *bad : {"1a", "", "+", " 1", "1 ", "99999999999"})
        EXPECT_EQ(stm_parse_disk_text(bad, &v), -1) << bad;
    // The choice is not simply the highest bit: bits 2 and 3 give 3, yet 17 and 18 give 17. An
    // empty mask gives 2.
    EXPECT_EQ(stm_event_type_of_mask(0), 2);
    EXPECT_EQ(stm_event_type_of_mask((1u << 2) | (1u << 3)), 3);
    EXPECT_EQ(stm_event_type_of_mask((1u << 10) | (1u << 17)), 17);
    EXPECT_EQ(stm_event_type_of_mask((1u << 17) | (1u << 18)), 17);   // tie keeps the lower type
}

TEST(Console, DashInts)
{
    int64_t v[6];
    EXPECT_EQ(stg_parse_dash_ints("2024-2", 2, v), 0);
    EXPECT_EQ(v[0], 2024);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(stg_parse_dash_ints("1-2-3-4-5", 5, v), 0);
    // The count has to match exactly and each part must be a number, so a missing part, a trailing
    // dash, an empty part and trailing text are all refused.
    for (const char *bad : {"2024", "2024-", "2024-2-", "a-1", "1--2", "1-2x"})
        EXPECT_EQ(stg_parse_dash_ints(bad, 2, v), -1) << bad;
}

// A card that claims `claim` bytes but whose addresses wrap every `real`.
struct WrapCard {
    uint64_t claim = 0, real = 0;
    // Blocks are kept whole under their wrapped start address, so a read finds data only at an
    // offset where a write began.
    std::map<uint64_t, std::vector<uint8_t>> sectors;
};
// Global because the functions of stm_card_io receive no pointer through which they could be given
// a card.
WrapCard g_card;
// Any non-negative number will do as a handle; the other functions ignore it.
int w_open(const char *) { return 42; }
uint64_t w_size(int) { return g_card.claim; }
ssize_t w_pwrite(int, const void *b, size_t n, off_t o)
{
    auto *p = static_cast<const uint8_t *>(b);
    // With real at 8 GiB, a write at 9 GiB replaces what was stored at 1 GiB, which is how a card
    // with a false size loses data.
    g_card.sectors[(uint64_t)o % g_card.real].assign(p, p + n);
    return (ssize_t)n;
}
ssize_t w_pread(int, void *b, size_t n, off_t o)
{
    auto it = g_card.sectors.find((uint64_t)o % g_card.real);
    // Addresses not written so far read as zeros.
    if (it == g_card.sectors.end())
        memset(b, 0, n);
    else
        memcpy(b, it->second.data(), n);
    return (ssize_t)n;
}
void w_drop() {}
void w_close(int) {}
const stm_card_io k_wrap = {w_open, w_size, w_pwrite, w_pread, w_drop, w_close};

TEST(FakeCapacity, WrappingCardIsSuspect)
{
    stm_set_card_io(&k_wrap);
    // Claims 64 GiB but holds 8, so writes beyond 8 GiB fall back onto earlier ones. In the next
    // case claim and size agree and nothing wraps.
    g_card = WrapCard{64ull << 30, 8ull << 30, {}};
    EXPECT_EQ(disk_dilatant_detect_v2(), 1);
    g_card = WrapCard{8ull << 30, 8ull << 30, {}};
    EXPECT_EQ(disk_dilatant_detect_v2(), 0);
    // The shift binds tighter than the OR, so the real size is 8 GiB plus 4096 bytes.
    g_card = WrapCard{8ull << 30, 8ull << 30 | 4096, {}};   // wraps only past its end
    EXPECT_EQ(disk_dilatant_detect_v2(), 0);
    // Takes the simulated card away so that later tests do not reach it.
    stm_set_card_io(nullptr);
}

TEST(SdEvent, PackParseAndMarker)
{
    SdEventMsg m = {};
    m.status = 1;
    m.count = 2;
    strcpy(m.dev[0], "/dev/mmcblk0");
    strcpy(m.dev[1], "/dev/mmcblk0p1");
    uint8_t buf[136];
    ASSERT_EQ(sd_event_pack(&m, buf, sizeof buf), 0);
    SdEventMsg back;
    ASSERT_EQ(sd_event_parse(buf, sizeof buf, &back), 0);
    EXPECT_EQ(back.count, 2u);
    EXPECT_STREQ(back.dev[1], "/dev/mmcblk0p1");
    // One byte short of the packed size is refused, by the parser and by the callback alike.
    EXPECT_EQ(sd_event_parse(buf, 135, &back), -1);
    EXPECT_EQ(sd_event_callback(0x7001, buf, 135), -1);
    uint8_t sec[512] = {};
    const char *mk = "IPC FOR FACTORY MODE";
    memcpy(sec + 300, mk, strlen(mk));
    EXPECT_EQ(mmc_sector_has_marker(sec, sizeof sec, mk), 1);
    EXPECT_EQ(mmc_sector_has_marker(sec, sizeof sec, "IPC FOR FACTORY MODE!"), 0);
    // The view starts at byte 400, past the complete marker at 300. What it holds is a beginning
    // at position 100, where the 20 characters would need 120 bytes and only 112 are there.
    memcpy(sec + 500, "IPC FOR", 7);   // cut by the sector's end
    EXPECT_EQ(mmc_sector_has_marker(sec + 400, 112, mk), 0);
}

} // namespace

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/orva_root.h"
#include "storage/card/stm_disk.h"

namespace {

class CardRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orva-cardroot-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/dev");
        orva_set_root(root_.c_str());
        // The device rows remember their state between calls, so each test has to start from a
        // fresh table.
        sd_card_reset_table();
    }
    void TearDown() override
    {
        orva_set_root(nullptr);
        std::filesystem::remove_all(root_);
    }
    // Stands in for a device with a plain file. Opening it for writing cuts off old content, so
    // calling it again with fewer bytes makes the file shorter.
    void node(const char *name, const std::vector<uint8_t> &first = std::vector<uint8_t>(1024, 0))
    {
        std::ofstream f(root_ + "/dev/" + name, std::ios::binary);
        f.write(reinterpret_cast<const char *>(first.data()), (std::streamsize)first.size());
    }
    std::string root_;
};

// Distinguishes the results in turn: -2 for null, -1 for a node that is absent or too short, 0 for
// zeros only, 2 for the marker and 1 for other data.
TEST_F(CardRootTest, MmcTest)
{
    EXPECT_EQ(mmc_test(nullptr), -2);
    EXPECT_EQ(mmc_test("/dev/mmcblk0"), -1);
    node("mmcblk0");
    EXPECT_EQ(mmc_test("/dev/mmcblk0"), 0);
    std::vector<uint8_t> s(1024, 0);
    const char *mk = "Ostrel Corporation Limited, IPC FOR FACTORY MODE";
    memcpy(s.data() + 137, mk, strlen(mk));
    node("mmcblk0", s);
    EXPECT_EQ(mmc_test("/dev/mmcblk0"), 2);
    s.assign(1024, 0);
    // The last byte of the first 512, so a scan that stopped early would still report an empty
    // card.
    s[511] = 1;
    node("mmcblk0", s);
    EXPECT_EQ(mmc_test("/dev/mmcblk0"), 1);
    node("mmcblk0", std::vector<uint8_t>(100, 0));   // shorter than a sector
    EXPECT_EQ(mmc_test("/dev/mmcblk0"), -1);
}

TEST_F(CardRootTest, BlockDeviceRows)
{
    SdEventMsg m;
    update_bdev_status(1, 1, &m);
    EXPECT_EQ(m.count, 0u);   // no card
    // Created with the partition first, yet reported with the whole device first: the order comes
    // from the table, not from the folder.
    node("mmcblk0p1");
    node("mmcblk0");
    update_bdev_status(1, 1, &m);
    ASSERT_EQ(m.count, 2u);
    EXPECT_STREQ(m.dev[0], "/dev/mmcblk0");
    EXPECT_STREQ(m.dev[1], "/dev/mmcblk0p1");
    update_bdev_status(1, 1, &m);   // the second online lists nothing
    EXPECT_EQ(m.count, 0u);
    // Going offline is reported only once the nodes have disappeared, as the removal below shows.
    update_bdev_status(1, 0, &m);   // nodes still there
    EXPECT_EQ(m.count, 0u);
    update_bdev_status(2, 1, &m);   // no rows of index 2
    EXPECT_EQ(m.count, 0u);
    std::filesystem::remove(root_ + "/dev/mmcblk0p1");
    std::filesystem::remove(root_ + "/dev/mmcblk0");
    update_bdev_status(1, 0, &m);
    EXPECT_EQ(m.status, 0u);
    EXPECT_EQ(m.count, 2u);
}

TEST(TimeCalibration, OnlyKindZeroSets)
{
    // The first byte selects the kind. Kind 1 is accepted with 0 but must leave the clock state
    // unset, so that check has to come before the message of kind 0, which sets it.
    uint8_t msg[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(storage_time_calibration_cb(0x5005, msg, 8), 0);
    EXPECT_EQ(stm_time_calibrated(), 0);
    EXPECT_EQ(storage_time_calibration_cb(0x5005, msg, 7), -1);
    EXPECT_EQ(storage_time_calibration_cb(0x5005, nullptr, 8), -1);
    msg[0] = 0;
    EXPECT_EQ(storage_time_calibration_cb(0x5005, msg, 8), 0);
    EXPECT_EQ(stm_time_calibrated(), 1);
    EXPECT_EQ(stm_adjust_time(), 0);   // already set: nothing read
}

} // namespace
