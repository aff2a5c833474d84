// A power loss at any point of a save, or of the start-up repair, leaves a
// copy that the next start loads. The partition lives in memory here, and
// the cut comes part-way through one flash write: that write keeps only a
// prefix of its bytes, and nothing after it reaches the flash.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "uc_model.h"

namespace {

// State shared by the three callbacks below. The write index counts from wherever writes was last
// zeroed, and a cut_write of -1 matches no index, so nothing is cut. Once dead is set, reads and
// writes fail until a restart or a fresh set-up clears it.
struct MemFlash {
    std::vector<uint8_t> part;
    int writes = 0;
    int cut_write = -1;     // index of the write that the cut stops
    uint32_t cut_bytes = 0; // bytes of it that reach the flash
    bool dead = false;
};
MemFlash g_mem;

int mem_read(void *buf, uint32_t len, uint32_t off)
{
    // off is compared first so that the subtraction cannot wrap: with off at 0x8000 in a
    // 0x8000-byte partition, only a len of 0 passes.
    if (g_mem.dead || off > g_mem.part.size() || len > g_mem.part.size() - off)
        return -1;
    std::memcpy(buf, g_mem.part.data() + off, len);
    return 0;
}
int mem_write(const void *buf, uint32_t len, uint32_t off)
{
    if (g_mem.dead || off > g_mem.part.size() || len > g_mem.part.size() - off)
        return -1;
    uint32_t n = len;
    // The cut write is counted too. It stores its prefix and still returns -1, even when cut_bytes
    // covers all of it, so a caller can see a failure for data that did arrive.
    if (g_mem.writes++ == g_mem.cut_write) {
        n = std::min(len, g_mem.cut_bytes);
        g_mem.dead = true;
    }
    std::memcpy(g_mem.part.data() + off, buf, n);
    return g_mem.dead ? -1 : 0;
}
uint32_t mem_size()
{
    return static_cast<uint32_t>(g_mem.part.size());
}
const usr_cfg_flash_ops k_mem_ops = {.read = mem_read, .write = mem_write, .size = mem_size};

class PowerCut : public UcTest {
protected:
    void SetUp() override
    {
        UcTest::SetUp();
        g_mem = MemFlash{};
        g_mem.part.assign(kUcPartSize, 0xff);
        // This has to follow UcTest::SetUp, which puts the flash operations back to null.
        usr_cfg_set_flash_ops(&k_mem_ops);
    }
    void set_name(const char *name)
    {
        UcNet n = net();
        // Clears what a longer earlier name left behind. The name may have at most 31 characters,
        // to leave room for its terminator.
        std::memset(n.name, 0, sizeof n.name);
        std::strcpy(n.name, name);
        ASSERT_EQ(ds_write("/ucm/net", &n, sizeof n), static_cast<int>(sizeof n));
    }
    bool copy_ok(int c)
    {
        std::vector<uint8_t> v(g_mem.part.begin() + c * kUcCopySize, g_mem.part.begin() + (c + 1) * kUcCopySize);
        // texts_of gives an empty list when the image does not unpack.
        return !texts_of(v).empty();
    }
    void erase_copy(int c)
    {
        std::fill(g_mem.part.begin() + c * kUcCopySize, g_mem.part.begin() + (c + 1) * kUcCopySize, 0xff);
    }
    // Power comes back: the process starts again from its defaults.
    std::string restart_and_load(int *result)
    {
        g_mem.dead = false;
        g_mem.cut_write = -1;
        // The torn bytes stay in the partition. The store gets a marker name, which shows whether
        // the load replaced it.
        set_name("dflt");
        *result = ds_load_usr_cfg();
        ds_set_save_usr_cfg_hook(nullptr);
        return net().name;
    }
};

// Where inside a write the power goes.
std::vector<uint32_t> cut_points(uint32_t len)
{
    // The header words after the magic start at 16, 20 and 24 and end at 28, so the small values
    // fall around the first and last of these edges. len - 8 needs an image of at least 8 bytes.
    // At len the whole image is stored, yet the write reports failure.
    return {0, 1, 15, 16, 27, 28, 29, 36, len / 2, len - 8, len - 1, len};
}

// Used as the index into starts, so both must keep the same order.
enum Start { kBothOld, kOnlyUc0, kOnlyUc1 };

} // namespace

TEST_F(PowerCut, SaveCutAtAnyByteOfAnyWriteLeavesALoadableCopy)
{
    const char *starts[] = {"both copies old", "only UC[0] readable", "only UC[1] readable"};
    for (int start = kBothOld; start <= kOnlyUc1; start++) {
        // How many writes a whole save makes, and how long they are.
        g_mem.part.assign(kUcPartSize, 0xff);
        set_name("old");
        ASSERT_EQ(ds_save_usr_cfg_block(), 0);
        // Each pass restores this snapshot before it erases or saves, so torn bytes from one cut
        // do not carry over to the next.
        std::vector<uint8_t> old_part = g_mem.part;
        set_name("new-value-of-some-length");
        g_mem.writes = 0;
        ASSERT_EQ(ds_save_usr_cfg_block(), 0);
        int writes = g_mem.writes;
        uint32_t len = usr_cfg_image_length(g_mem.part.data(), kUcCopySize);
        ASSERT_EQ(writes, 2);
        ASSERT_GT(len, 64u);

        for (int w = 0; w < writes; w++) {
            for (uint32_t cut : cut_points(len)) {
                SCOPED_TRACE(std::string(starts[start]) + ", write " + std::to_string(w) + ", byte " +
                             std::to_string(cut));
                g_mem.part = old_part;
                if (start == kOnlyUc0)
                    erase_copy(1);
                if (start == kOnlyUc1)
                    erase_copy(0);
                set_name("new-value-of-some-length");
                g_mem.writes = 0;
                g_mem.cut_write = w;
                g_mem.cut_bytes = cut;
                EXPECT_EQ(ds_save_usr_cfg_block(), -1);
                EXPECT_TRUE(copy_ok(0) || copy_ok(1)) << "both copies unreadable";
                // Starts at 1 so that the 0 expected below can only come from the load.
                int r = 1;
                std::string name = restart_and_load(&r);
                EXPECT_EQ(r, 0);
                // Either name is right, since the copy that loads may date from before or after
                // the interrupted save.
                EXPECT_TRUE(name == "old" || name == "new-value-of-some-length") << name;
                // The load made both copies readable again.
                EXPECT_TRUE(copy_ok(0));
                EXPECT_TRUE(copy_ok(1));
            }
        }
    }
}

TEST_F(PowerCut, RepairCutShortIsDoneAgainAtTheNextStart)
{
    set_name("kept");
    ASSERT_EQ(ds_save_usr_cfg_block(), 0);
    std::vector<uint8_t> good = g_mem.part;
    uint32_t len = usr_cfg_image_length(good.data(), kUcCopySize);
    for (int bad = 0; bad < 2; bad++) {
        for (uint32_t cut : cut_points(len)) {
            SCOPED_TRACE("UC[" + std::to_string(bad) + "] bad, cut at byte " + std::to_string(cut));
            g_mem.part = good;
            erase_copy(bad);
            g_mem.writes = 0;
            // The first write of the load is the repair, so that is the one cut. The load still
            // returns 0, because the configuration came from the other copy.
            g_mem.cut_write = 0;
            g_mem.cut_bytes = cut;
            set_name("dflt");
            EXPECT_EQ(ds_load_usr_cfg(), 0);
            EXPECT_STREQ(net().name, "kept");
            EXPECT_TRUE(copy_ok(1 - bad));
            int r = 1;
            EXPECT_EQ(restart_and_load(&r), "kept");
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(copy_ok(0) && copy_ok(1));
        }
    }
}

TEST_F(PowerCut, FailedFirstWriteLeavesTheOtherCopyUntouched)
{
    set_name("old");
    ASSERT_EQ(ds_save_usr_cfg_block(), 0);
    std::vector<uint8_t> old_part = g_mem.part;
    set_name("new");
    g_mem.writes = 0;
    g_mem.cut_write = 0;
    g_mem.cut_bytes = 0;
    EXPECT_EQ(ds_save_usr_cfg_block(), -1);
    EXPECT_EQ(count_logs("[DS]write flash failed"), 1);
    EXPECT_EQ(count_logs("[DS]save usr cfg failed."), 1);
    EXPECT_EQ(g_mem.writes, 1) << "no write after a failed one";
    EXPECT_EQ(g_mem.part, old_part);
}
