// Saves on the idle worker while the event loop adds and deletes sections of
// a list table: every image a save wrote must unpack, hold only whole
// sections, and load back to the configuration it holds.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "platform/idle_worker.h"
#include "platform/jso.h"
#include "uc_model.h"

namespace {

// The partition in memory; every write (one per copy and save) is kept.
struct Recorder {
    std::mutex lock;
    std::vector<uint8_t> part;
    std::vector<std::vector<uint8_t>> images;
};
Recorder g_rec;

int rec_read(void *buf, uint32_t len, uint32_t off)
{
    std::lock_guard<std::mutex> l(g_rec.lock);
    if (off > g_rec.part.size() || len > g_rec.part.size() - off)
        return -1;
    std::memcpy(buf, g_rec.part.data() + off, len);
    return 0;
}

int rec_write(const void *buf, uint32_t len, uint32_t off)
{
    std::lock_guard<std::mutex> l(g_rec.lock);
    if (off > g_rec.part.size() || len > g_rec.part.size() - off)
        return -1;
    std::memcpy(g_rec.part.data() + off, buf, len);
    const auto *p = static_cast<const uint8_t *>(buf);
    g_rec.images.emplace_back(p, p + len);
    return 0;
}

uint32_t rec_size()
{
    return kUcPartSize;
}

const usr_cfg_flash_ops k_rec_ops = {.read = rec_read, .write = rec_write, .size = rec_size};

// The image a save of the current configuration would write.
std::vector<uint8_t> packed_image()
{
    std::vector<uint8_t> buf;
    if (ds_lock() != 0)
        return {};
    int n = ds_pack_usr_cfg();
    int len = -1;
    if (n > USR_CFG_HEADER) {
        uint32_t cap = ds_pack_config_capacity(static_cast<uint32_t>(n));
        buf.resize(cap);
        len = ds_pack_config_ex(buf.data(), cap, static_cast<uint32_t>(n), 0);
    }
    ds_unlock();
    if (len <= 0)
        return {};
    buf.resize(static_cast<size_t>(len));
    return buf;
}

std::string para(int x)
{
    return R"({"x":")" + std::to_string(x) + R"(","y":")" + std::to_string(x + 1) + R"("})";
}

// What a saved "zones" text may hold: sections zones_1..zones_3, each either
// just added (zeros, its values not yet written) or with the values of one
// round (x = 10 * round + its number, y = x + 1). Empty when it does.
std::string check_zones(const std::string &text)
{
    JsoPtr root(jso_from_string(text.c_str()));
    json_object *arr = jso_get(jso_get(root.get(), "ucm"), "zones");
    if (!arr || !json_object_is_type(arr, json_type_array))
        return "no zones array in " + text;
    if (jso_array_length(arr) > 2)
        return "more than two sections in " + text;
    for (size_t i = 0; i < jso_array_length(arr); i++) {
        json_object *one = jso_array_get_idx(arr, i);
        if (!one || !json_object_is_type(one, json_type_object) || json_object_object_length(one) != 1)
            return "bad element in " + text;
        json_object_object_foreach(one, name, sec) {
            std::string n(name);
            if (n != "zones_1" && n != "zones_2" && n != "zones_3")
                return "unknown section in " + text;
            const char *xs = jso_obj_get_string_origin(sec, "x");
            const char *ys = jso_obj_get_string_origin(sec, "y");
            if (!xs || !ys)
                return "missing option in " + text;
            long x = std::strtol(xs, nullptr, 10), y = std::strtol(ys, nullptr, 10);
            bool fresh = x == 0 && y == 0;
            bool whole = y == x + 1 && x % 10 == n.back() - '0';
            if (!fresh && !whole)
                return "mixed values in " + text;
        }
    }
    return "";
}

class SaveRace : public UcTest {
protected:
    void SetUp() override
    {
        UcTest::SetUp();
        {
            std::lock_guard<std::mutex> l(g_rec.lock);
            g_rec.part.assign(kUcPartSize, 0xff);
            g_rec.images.clear();
        }
        usr_cfg_set_flash_ops(&k_rec_ops);
    }
};

} // namespace

// This thread runs the loop: requests are handled here, as the loop does.
TEST_F(SaveRace, ListSectionsChangedDuringSavesLeaveEveryImageLoadable)
{
    ASSERT_EQ(idle_worker_init(), 0);
    constexpr int kRounds = 1000;
    for (int k = 0; k < kRounds; k++) {
        ASSERT_EQ(ds_queue_save_usr_cfg(), 0);
        int base = 10 * k;
        ASSERT_EQ(request(R"({"method":"add","ucm":{"table":"zones","name":["zones_1","zones_3"],"para":[)" +
                          para(base + 1) + "," + para(base + 3) + "]}}"),
                  0)
            << "round " << k;
        ASSERT_EQ(request(R"({"method":"delete","ucm":{"name":"zones_1"}})"), 0) << "round " << k;
        ASSERT_EQ(request(R"({"method":"add","ucm":{"table":"zones","name":"zones_2","para":)" + para(base + 2) +
                          "}}"),
                  0)
            << "round " << k;
        ASSERT_EQ(request(R"({"method":"delete","ucm":{"table":"zones"}})"), 0) << "round " << k;
        inet_run_once(0);   // the change notices
    }
    iw_drain();

    std::vector<std::vector<uint8_t>> images;
    {
        std::lock_guard<std::mutex> l(g_rec.lock);
        images.swap(g_rec.images);
    }
    // Each save writes both copies.
    ASSERT_EQ(images.size(), 2u * kRounds);
    size_t with_sections = 0;
    for (size_t i = 0; i < images.size(); i++) {
        SCOPED_TRACE(testing::Message() << "image " << i);
        std::vector<std::string> texts = texts_of(images[i]);
        ASSERT_EQ(texts.size(), 4u);
        ASSERT_EQ(check_zones(texts[1]), "");
        with_sections += texts[1] != R"({"ucm":{"zones":[]}})";
        // Loaded into a table without sections, the image gives back itself.
        if (ds_find_table("ucm", "zones")->section_count > 0) {
            ASSERT_EQ(request(R"({"method":"delete","ucm":{"table":"zones"}})"), 0);
        }
        ASSERT_EQ(ds_parse_config(images[i].data(), static_cast<uint32_t>(images[i].size())), 0);
        ASSERT_EQ(texts_of(packed_image()), texts);
    }
    // The saves did meet the changes.
    EXPECT_GT(with_sections, 0u);
}
