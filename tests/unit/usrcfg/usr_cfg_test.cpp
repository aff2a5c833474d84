// The user-configuration image: what is packed and exported, the save job,
// the start-up load with its repair of a bad copy, the key and the image
// checks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "platform/bytes.h"
#include "platform/idle_worker.h"
#include "uc_model.h"

namespace {

// Packs the current configuration: filter 0 keeps everything, 1 leaves out what is marked as not
// for export. The lock is held over both packing calls, since the second relies on the size the
// first returned.
std::vector<uint8_t> pack(int filter)
{
    EXPECT_EQ(ds_lock(), 0);
    int n = ds_pack_usr_cfg();
    EXPECT_GT(n, USR_CFG_HEADER);
    uint32_t cap = ds_pack_config_capacity(static_cast<uint32_t>(n));
    std::vector<uint8_t> buf(cap);
    int len = ds_pack_config_ex(buf.data(), cap, static_cast<uint32_t>(n), filter);
    ds_unlock();
    EXPECT_GT(len, 0);
    // A failed pack becomes an empty vector instead of a huge size from a negative number.
    buf.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return buf;
}

// An image of the given NUL-separated texts, built as the packer builds it.
std::vector<uint8_t> make_image(const std::string &texts, uint32_t count, uint32_t area)
{
    // The 64 spare bytes leave room for a stream that grows on compression and for the block
    // padding.
    std::vector<uint8_t> img(USR_CFG_HEADER + texts.size() + 64, 0);
    // The magic fills bytes 0 to 10, bytes 11 to 14 stay zero and byte 15 is 1, the same 16 bytes
    // that the packer writes.
    std::memcpy(img.data(), USR_CFG_MAGIC, 11);
    img[15] = 1;
    // Goes in as the room available and comes back as the compressed length.
    uint32_t cap = static_cast<uint32_t>(img.size() - USR_CFG_HEADER);
    EXPECT_EQ(ds_compress(reinterpret_cast<const uint8_t *>(texts.data()), static_cast<uint32_t>(texts.size()),
                          img.data() + USR_CFG_HEADER, &cap),
              0);
    // Encryption works on blocks of 8 bytes, so the length is rounded up: 41 becomes 48 and 48
    // stays 48. The header keeps the unrounded length.
    uint32_t enc = (cap + 7) & ~7u;
    EXPECT_EQ(ds_encrypt_config(img.data() + USR_CFG_HEADER, enc), 0);
    put_le32(img.data() + 16, count);
    put_le32(img.data() + 20, cap);
    put_le32(img.data() + 24, area);
    img.resize(USR_CFG_HEADER + enc);
    return img;
}

// Cuts a flash copy down to its image, so that comparisons ignore whatever follows it in the copy.
std::vector<uint8_t> prefix(const std::vector<uint8_t> &copy)
{
    uint32_t len = usr_cfg_image_length(copy.data(), static_cast<uint32_t>(copy.size()));
    return std::vector<uint8_t>(copy.begin(), copy.begin() + len);
}

// Requests name the section without its table, while the packed texts put the table cfg in
// between. The name holds a space, a slash and an ampersand to exercise the percent encoding.
const char *const kSetAll =
    R"({"method":"set","ucm":{"net":{"name":"Front door/1 & co","port":"8080","enabled":"on","secret":"pw"},)"
    R"("private":{"token":"tok"},"multi":{"x":"1","y":"2"}},"ucn":{"misc":{"level":"3"}}})";
const char *const kAddZone = R"({"method":"add","ucm":{"table":"zones","name":"zones_2","para":{"x":"5","y":"6"}}})";

} // namespace

TEST_F(UcTest, PackedTextsFollowBlobOrderAndLeaveReadOnlyValuesOut)
{
    ASSERT_EQ(request(kSetAll), 0);
    ASSERT_EQ(request(kAddZone), 0);
    uint32_t serial = 7;
    // Written directly, so that the read-only field has a value which the image must then leave
    // out.
    ASSERT_EQ(ds_write("/ucm/fixed", &serial, 4), 4);
    std::vector<uint8_t> img = pack(0);
    // One text for each configuration table, in the order of registration. Only the read-only
    // option is missing; its section remains as an empty object.
    std::vector<std::string> expect = {
        R"({"ucm":{"cfg":{"net":{"name":"Front%20door%2F1%20%26%20co","port":"8080","enabled":"on","secret":"pw"},)"
        R"("private":{"token":"tok"},"fixed":{},"multi":{"x":"1","y":"2"}}}})",
        R"({"ucm":{"zones":[{"zones_2":{"x":"5","y":"6"}}]}})",
        R"({"ucm":{"hidden":[]}})",
        R"({"ucn":{"misc":{"misc":{"level":"3"}}}})",
    };
    EXPECT_EQ(texts_of(img), expect);
    uint32_t texts = 0;
    // Each text counts with its terminator, as it does in the area word checked below.
    for (auto &t : expect)
        texts += static_cast<uint32_t>(t.size()) + 1;
    EXPECT_EQ(std::memcmp(img.data(), "ORVA-CONFIG\0\0\0\0\1", 16), 0);
    EXPECT_EQ(get_le32(img.data() + 16), 4u);
    EXPECT_EQ(get_le32(img.data() + 24), USR_CFG_HEADER + texts);
    // The image ends after the padded payload, although the word at 20 gives the length without
    // padding.
    EXPECT_EQ(img.size(), USR_CFG_HEADER + ((get_le32(img.data() + 20) + 7) & ~7u));
}

TEST_F(UcTest, ExportLeavesOutMarkedSectionsOptionsAndTables)
{
    ASSERT_EQ(request(kSetAll), 0);
    ASSERT_EQ(request(kAddZone), 0);
    // Gives the hidden table a section, so that the empty array in the export proves the filter
    // and not an empty table.
    ASSERT_EQ(request(R"({"method":"add","ucm":{"table":"hidden","name":"hidden_1","para":{"v":"9"}}})"), 0);
    // The filter works on three levels: the option secret goes, the section private goes, and the
    // table hidden stays as an empty array.
    std::vector<std::string> exported = texts_of(pack(1));
    ASSERT_EQ(exported.size(), 4u);
    EXPECT_EQ(exported[0], R"({"ucm":{"cfg":{"net":{"name":"Front%20door%2F1%20%26%20co","port":"8080","enabled":"on"},)"
                           R"("fixed":{},"multi":{"x":"1","y":"2"}}}})");
    EXPECT_EQ(exported[1], R"({"ucm":{"zones":[{"zones_2":{"x":"5"}}]}})");
    EXPECT_EQ(exported[2], R"({"ucm":{"hidden":[]}})");
    EXPECT_EQ(count_logs("segment[private] NO impexp"), 1);
    EXPECT_EQ(count_logs("jso_obj_del option[secret]"), 1);
    // The saved image keeps all of it.
    std::vector<std::string> saved = texts_of(pack(0));
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_NE(saved[0].find(R"("secret":"pw")"), std::string::npos);
    EXPECT_NE(saved[0].find(R"("private":{"token":"tok"})"), std::string::npos);
    EXPECT_EQ(saved[2], R"({"ucm":{"hidden":[{"hidden_1":{"v":"9"}}]}})");
}

TEST_F(UcTest, SavedConfigurationComesBackAtTheNextLoad)
{
    ASSERT_EQ(request(kSetAll), 0);
    ASSERT_EQ(request(kAddZone), 0);
    ASSERT_EQ(ds_save_usr_cfg_block(), 0);
    std::vector<uint8_t> c0 = copy(0), c1 = copy(1);
    ASSERT_FALSE(texts_of(c0).empty());
    EXPECT_EQ(prefix(c0), prefix(c1)) << "a save writes both copies";

    // What the next start sees before the load: the defaults.
    load_text(R"({"ucm":{"cfg":{"net":{"name":"dflt","port":"1","enabled":"off"},"multi":{"x":"0"}}}})");
    // Removes the section so that finding it after the load shows that the image brought it back.
    ASSERT_EQ(request(R"({"method":"delete","ucm":{"name":"zones_2"}})"), 0);
    // Taken after the last change and before the load, so any write by the load would show up as a
    // difference.
    std::vector<uint8_t> before = partition();
    logs.clear();
    ASSERT_EQ(ds_load_usr_cfg(), 0);
    UcNet n = net();
    EXPECT_STREQ(n.name, "Front door/1 & co");
    EXPECT_EQ(n.port, 8080);
    // The switch text "on" is stored as the number 1.
    EXPECT_EQ(n.enabled, 1u);
    EXPECT_STREQ(n.secret, "pw");
    uint32_t x = 0;
    EXPECT_EQ(ds_read("/ucm/multi/a", &x, 4), 4);
    EXPECT_EQ(x, 1u);
    EXPECT_NE(ds_find_section("ucm", "zones", "zones_2"), nullptr);
    EXPECT_EQ(count_logs("[DS]donnt need copy to UC[1]"), 1);
    EXPECT_EQ(partition(), before) << "equal copies are left alone";
}

namespace {

// kA and kB are two good images with different names. The other states each make a copy unreadable
// in a different way.
enum CopyState { kA, kB, kBadMagic, kTorn, kErased, kZeroHeader };

struct RepairCase {
    const char *name;
    CopyState uc0, uc1;
    int result;
    const char *loaded;        // name after the load
    const char *log;
    CopyState after0, after1;  // what the copies hold afterwards
};

// When both copies are readable, UC[0] wins even if they differ, and UC[1] is overwritten. When
// neither is readable, the load returns -1, the defaults stay and the damaged copies are not
// touched.
const RepairCase k_repair[] = {
    {"equal", kA, kA, 0, "alpha", "[DS]donnt need copy to UC[1]", kA, kA},
    {"differ", kA, kB, 0, "alpha", "[DS]copy config to UC[1]", kA, kA},
    {"uc1_erased", kA, kErased, 0, "alpha", "[DS]copy config to UC[1]", kA, kA},
    {"uc0_bad_magic", kBadMagic, kB, 0, "beta", "[DS]copy config to UC[0]", kB, kB},
    {"uc0_torn", kTorn, kB, 0, "beta", "[DS]copy config to UC[0]", kB, kB},
    {"uc0_erased", kErased, kA, 0, "alpha", "[DS]copy config to UC[0]", kA, kA},
    {"uc0_zero_header", kZeroHeader, kA, 0, "alpha", "[DS]copy config to UC[0]", kA, kA},
    {"both_erased", kErased, kErased, -1, "dflt", "[DS]parse config from UC[1] failed", kErased, kErased},
    {"both_bad", kBadMagic, kTorn, -1, "dflt", "[DS]parse config from UC[1] failed", kBadMagic, kTorn},
};

} // namespace

TEST_F(UcTest, LoadTakesTheFirstGoodCopyAndMendsTheOther)
{
    // Makes a reference image through a real save, so the cases below start from bytes that the
    // save job itself produced.
    auto image_named = [&](const char *name) {
        EXPECT_EQ(request(std::string(R"({"method":"set","ucm":{"net":{"name":")") + name + R"("}}})"), 0);
        EXPECT_EQ(ds_save_usr_cfg_block(), 0);
        return prefix(copy(0));
    };
    std::vector<uint8_t> a = image_named("alpha"), b = image_named("beta");
    ASSERT_FALSE(a.empty());
    ASSERT_NE(a, b);
    auto state = [&](CopyState s) {
        std::vector<uint8_t> v;
        switch (s) {
        case kA: v = a; break;
        case kB: v = b; break;
        // Byte 3 of the magic is 'A', 0x41, and flipping 0x20 turns it into 'a', 0x61. One wrong
        // letter must be enough for refusal.
        case kBadMagic: v = a; v[3] ^= 0x20; break;
        // The second half reads as erased, as after a write that stopped half-way. The header is
        // still whole, so the damage lies in the payload.
        case kTorn: v = a; std::fill(v.begin() + static_cast<long>(v.size() / 2), v.end(), 0xff); break;
        // Stays empty here, and the resize below fills the whole copy with 0xff.
        case kErased: break;
        // Zeroes the count, the payload length and the area but leaves the magic intact, so the
        // refusal has to come from those words.
        case kZeroHeader: v = a; std::fill(v.begin() + 16, v.begin() + 28, 0); break;
        }
        v.resize(kUcCopySize, 0xff);
        return v;
    };
    for (const RepairCase &c : k_repair) {
        SCOPED_TRACE(c.name);
        put_copy(0, state(c.uc0));
        put_copy(1, state(c.uc1));
        // Puts back the marker name before each load; otherwise the name loaded by the previous
        // case could pass for a result of this one.
        load_text(R"({"ucm":{"cfg":{"net":{"name":"dflt"}}}})");
        logs.clear();
        EXPECT_EQ(ds_load_usr_cfg(), c.result);
        EXPECT_STREQ(net().name, c.loaded);
        EXPECT_EQ(count_logs(c.log), 1);
        // A good state is compared by its image only. A bad state is compared over the full copy,
        // which shows that the load wrote nothing there.
        auto holds = [&](CopyState want, const std::vector<uint8_t> &got) {
            if (want == kA || want == kB)
                return prefix(got) == (want == kA ? a : b);
            return got == state(want);
        };
        EXPECT_TRUE(holds(c.after0, copy(0)));
        EXPECT_TRUE(holds(c.after1, copy(1)));
    }
}

TEST_F(UcTest, RecoveryMarkerKeepsTheFlashAsItIs)
{
    // The file is empty, so its presence alone is what counts.
    write_file(USR_CFG_RECOVERY_MARKER, "");
    ASSERT_EQ(request(kSetAll), 0);
    std::vector<uint8_t> before = partition();
    // Both ways to save report success although nothing is written, and each logs the message
    // once, hence the count of 2 below.
    EXPECT_EQ(ds_save_usr_cfg_block(), 0);
    EXPECT_EQ(iw_save_usr_cfg(), 0);
    EXPECT_EQ(partition(), before);
    EXPECT_EQ(count_logs("[DS]IN RECOVERY MODE DONOT WRITE CONFIG !!!"), 2);
}

TEST_F(UcTest, SaveFlagQueuesASaveOnlyForAChangeAndOnlyAfterTheLoad)
{
    ASSERT_EQ(idle_worker_init(), 0);
    ASSERT_EQ(request(R"({"method":"set","ucm":{"net":{"name":"stored"}}})"), 0);
    ASSERT_EQ(ds_save_usr_cfg_block(), 0);
    std::vector<uint8_t> stored = partition();

    // Before the load a save would put the defaults over what is stored.
    UcNet n = net();
    std::strcpy(n.name, "early");
    // The write into the store succeeds as usual; only the save that the flag asks for is left
    // out.
    ASSERT_EQ(ds_advanced_write("/ucm/net", &n, sizeof n, DS_FLAG_SAVE), static_cast<int>(sizeof n));
    // Waits for the worker, so that a save queued by mistake would already be in the flash when
    // the bytes are compared.
    iw_drain();
    EXPECT_EQ(partition(), stored);

    // Brings "stored" back over "early". From here on the same flag does lead to a save.
    ASSERT_EQ(ds_load_usr_cfg(), 0);
    EXPECT_STREQ(net().name, "stored");
    // Read back after the load, so the next write passes exactly what the store already holds.
    n = net();
    ASSERT_EQ(ds_advanced_write("/ucm/net", &n, sizeof n, DS_FLAG_SAVE), static_cast<int>(sizeof n));
    iw_drain();
    EXPECT_EQ(partition(), stored) << "an unchanged value queues no save";

    std::strcpy(n.name, "later");
    ASSERT_EQ(ds_advanced_write("/ucm/net", &n, sizeof n, DS_FLAG_SAVE), static_cast<int>(sizeof n));
    iw_drain();
    for (int c = 0; c < 2; c++) {
        std::vector<std::string> t = texts_of(copy(c));
        ASSERT_FALSE(t.empty());
        EXPECT_NE(t[0].find(R"("name":"later")"), std::string::npos) << "copy " << c;
    }
}

namespace {

// log is the message expected before the general key error, and is null for the contents that are
// accepted.
struct KeyCase {
    const char *name;
    const char *content;   // nullptr: no file
    bool ok;
    const char *log;
};

// A key is exactly 16 hex digits in either case, with or without a line ending. The refused rows
// have 15 digits, 18 digits and two characters that are not hex. A missing file is logged with
// size -1 and an empty one with size 0.
const KeyCase k_keys[] = {
    {"newline", "0e4979abf1839734\n", true, nullptr},
    {"upper_case", "0E4979ABF1839734", true, nullptr},
    {"crlf", "0e4979abf1839734\r\n", true, nullptr},
    {"missing", nullptr, false, "[DS]fw_size[-1] error"},
    {"empty", "", false, "[DS]fw_size[0] error"},
    {"short", "0e4979abf183973\n", false, "[DS]hex str to bytes error"},
    {"long", "0e4979abf1839734ff\n", false, "[DS]hex str to bytes error"},
    {"not_hex", "0e4979abf18397zz\n", false, "[DS]hex str to bytes error"},
};

} // namespace

TEST_F(UcTest, KeyFileIsReadOnceAndRetriedAfterAFailure)
{
    const std::string path = root_ + USR_CFG_KEY_PATH;
    for (const KeyCase &c : k_keys) {
        SCOPED_TRACE(c.name);
        // Without this the key kept from the previous case would be used, and the file of this
        // case would not be read.
        usr_cfg_forget_key();
        std::remove(path.c_str());
        if (c.content)
            write_file(USR_CFG_KEY_PATH, c.content);
        logs.clear();
        // Eight characters and eight zero bytes make two whole blocks, so no part of the buffer is
        // dropped as a partial block.
        uint8_t buf[16] = "ORVA-CFG";
        EXPECT_EQ(ds_encrypt_config(buf, sizeof buf), c.ok ? 0 : -1);
        if (c.ok) {
            // The expected ciphertext is the same for each accepted spelling, which shows that all
            // of them give the same key.
            static const uint8_t kat[16] = {0x09, 0x3d, 0xb8, 0x65, 0xe3, 0xdb, 0xaa, 0x10,
                                            0xd6, 0x52, 0x16, 0x04, 0x7c, 0xde, 0x04, 0x73};
            EXPECT_EQ(std::memcmp(buf, kat, 16), 0);
        } else {
            EXPECT_EQ(count_logs(c.log), 1);
            EXPECT_EQ(count_logs("[DS]get encrypt key error"), 1);
            // The next call reads the file again.
            write_file(USR_CFG_KEY_PATH, std::string(kUcKeyHex) + "\n");
            EXPECT_EQ(ds_encrypt_config(buf, sizeof buf), 0);
        }
        for (const std::string &l : logs)
            EXPECT_EQ(l.find(kUcKeyHex), std::string::npos) << l;
    }
    // Once read, the key stays: the file is not read again.
    std::remove(path.c_str());
    uint8_t buf[8] = {};
    EXPECT_EQ(ds_decrypt_config(buf, sizeof buf), 0);
}

TEST_F(UcTest, DesCoreRefusesBadArgumentsAndZeroesThePartialBlock)
{
    EXPECT_EQ(des_core(nullptr, 8, 0), -1);
    EXPECT_EQ(count_logs("[DS]buf is null"), 1);
    // One whole block and five bytes more.
    uint8_t buf[13];
    std::memset(buf, 0x5a, sizeof buf);
    // Only 0 and 1 are operations. The refusal must come before the buffer is touched, as the byte
    // check below shows.
    EXPECT_EQ(des_core(buf, sizeof buf, 2), -1);
    EXPECT_EQ(count_logs("[DS]invalid operation"), 1);
    EXPECT_EQ(buf[0], 0x5a);
    ASSERT_EQ(des_core(buf, sizeof buf, 0), 0);
    EXPECT_NE(buf[0], 0x5a);
    // Bytes 8 to 12 do not fill a block. They are overwritten with zeros and their content is
    // lost, so a caller has to round its length up to 8 first.
    for (int i = 8; i < 13; i++)
        EXPECT_EQ(buf[i], 0) << i;
    // Operation 1 undoes operation 0 for the whole block.
    ASSERT_EQ(des_core(buf, sizeof buf, 1), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(buf[i], 0x5a) << i;
}

TEST_F(UcTest, CompressZeroesTheCapacityOrRefusesWhatDoesNotFit)
{
    std::string text(400, 'a');
    // Filled with 0xee so that bytes left unwritten would stand out from the zeros expected after
    // the stream.
    std::vector<uint8_t> dst(64, 0xee);
    // In: the room in dst. Out: the length of the stream.
    uint32_t cap = 64;
    ASSERT_EQ(ds_compress(reinterpret_cast<const uint8_t *>(text.data()), 400, dst.data(), &cap), 0);
    EXPECT_LT(cap, 64u);
    for (size_t i = cap; i < dst.size(); i++)
        EXPECT_EQ(dst[i], 0) << i;
    // A zlib stream needs six bytes for its header and checksum alone, so four can never be
    // enough.
    cap = 4;
    EXPECT_EQ(ds_compress(reinterpret_cast<const uint8_t *>(text.data()), 400, dst.data(), &cap), -1);
}

namespace {

// Describes one change to a good image. Offset 0 means no word is changed, so the magic case is
// handled by its name in the test.
struct BadImage {
    const char *name;
    uint32_t offset;     // word to change (0: none)
    uint32_t value;
    long flip;           // payload byte to flip (-1: none)
    uint32_t size;       // 0: the image's own size
    const char *log;
};

// The length 0xfffffff0 would wrap to a small number if the header size were added in 32 bits. An
// area of 40 passes the header check and fails only while unpacking, hence its other message. The
// buffer of 20 bytes ends inside the header, just before the payload length.
const BadImage k_bad[] = {
    {"magic", 0, 0, -1, 0, "[DS]uc_zone destroyed"},
    {"no_payload", 20, 0, -1, 0, "[DS]uc_zone destroyed"},
    {"payload_past_buffer", 20, 0xfffffff0u, -1, 0, "[DS]uc_zone destroyed"},
    {"area_huge", 24, 0x7fffffffu, -1, 0, "[DS]uc_zone destroyed"},
    {"area_too_small", 24, 40, -1, 0, "[DS]uncompress fail because buffer is not big enough"},
    {"broken_data", 0, 0, 3, 0, "[DS]uncompress fail because data is broken"},
    {"short_buffer", 0, 0, -1, 20, "[DS]uc_zone destroyed"},
};

} // namespace

TEST_F(UcTest, MalformedImagesAreRefusedAndChangeNothing)
{
    ASSERT_EQ(request(kSetAll), 0);
    std::vector<uint8_t> good = pack(0);
    // Comes after the pack: the good image holds the full name and the store a marker, so a bad
    // image that was applied would change it.
    load_text(R"({"ucm":{"cfg":{"net":{"name":"dflt"}}}})");
    for (const BadImage &c : k_bad) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = good;
        if (std::strcmp(c.name, "magic") == 0)
            img[0] = 'X';
        if (c.offset)
            put_le32(img.data() + c.offset, c.value);
        // The payload is encrypted, so one flipped bit garbles the whole decrypted block, here the
        // one with the start of the stream.
        if (c.flip >= 0)
            img[USR_CFG_HEADER + static_cast<size_t>(c.flip)] ^= 0x40;
        logs.clear();
        EXPECT_EQ(ds_parse_config(img.data(), c.size ? c.size : static_cast<uint32_t>(img.size())), -1);
        EXPECT_GE(count_logs(c.log), 1);
        EXPECT_STREQ(net().name, "dflt");
    }
    EXPECT_EQ(ds_parse_config(nullptr, 100), -1);
    EXPECT_EQ(count_logs("[DS]ptr is null"), 1);
    // The unchanged image loads, which shows that the refusals above came from the changes and not
    // from the image itself.
    EXPECT_EQ(ds_parse_config(good.data(), static_cast<uint32_t>(good.size())), 0);
    EXPECT_STREQ(net().name, "Front door/1 & co");
}

TEST_F(UcTest, TextsAreAppliedAsCountedAndABadOneIsSkipped)
{
    std::string texts;
    // The terminator is appended as a character, because a NUL inside the literal would end the
    // string there.
    texts += std::string(R"({"ucm":{"cfg":{"net":{"name":"one"}}}})") + '\0';
    // An unknown module and, after it, a text that is not JSON. Both are passed over, the parse
    // still returns 0, and the level in the following text is applied.
    texts += std::string(R"({"nosuch":{"cfg":{}}})") + '\0';
    texts += std::string("{not json") + '\0';
    texts += std::string(R"({"ucn":{"misc":{"misc":{"level":"9"}}}})") + '\0';
    // No terminator: the text still ends with the data.
    texts += R"({"ucm":{"cfg":{"multi":{"x":"4"}}}})";
    // The count of 99 is far above the five texts present, so the end of the data has to stop the
    // loop.
    std::vector<uint8_t> img = make_image(texts, 99, USR_CFG_HEADER + static_cast<uint32_t>(texts.size()));
    ASSERT_EQ(ds_parse_config(img.data(), static_cast<uint32_t>(img.size())), 0);
    EXPECT_STREQ(net().name, "one");
    uint8_t level = 0;
    EXPECT_EQ(ds_read("/ucn/misc", &level, 1), 1);
    EXPECT_EQ(level, 9);
    uint32_t x = 0;
    EXPECT_EQ(ds_read("/ucm/multi/a", &x, 4), 4);
    EXPECT_EQ(x, 4u);

    // The count bounds what is applied.
    load_text(R"({"ucn":{"misc":{"misc":{"level":"0"}}}})");
    // Same texts with a count of 1: the first is applied and the fourth, which sets the level, is
    // not.
    img = make_image(texts, 1, USR_CFG_HEADER + static_cast<uint32_t>(texts.size()));
    ASSERT_EQ(ds_parse_config(img.data(), static_cast<uint32_t>(img.size())), 0);
    EXPECT_EQ(ds_read("/ucn/misc", &level, 1), 1);
    EXPECT_EQ(level, 0);
}

TEST_F(UcTest, EmptyListTableIsSavedAsAnEmptyArrayAndLoadsNothing)
{
    ASSERT_EQ(ds_save_usr_cfg_block(), 0);
    std::vector<std::string> t = texts_of(copy(0));
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1], R"({"ucm":{"zones":[]}})");
    // Added after the save, so the stored array is still empty. The load merges and does not
    // clear, which is why the section is still there at the end.
    ASSERT_EQ(request(kAddZone), 0);
    ASSERT_EQ(ds_load_usr_cfg(), 0);
    EXPECT_NE(ds_find_section("ucm", "zones", "zones_2"), nullptr);
}

TEST_F(UcTest, MultiRecordImageHoldsOnlyTheGivenTexts)
{
    ASSERT_EQ(request(kSetAll), 0);
    // A record carries only the content of its table. The save adds the module and table around it
    // and encodes the name, so "kept / 2" becomes "kept%20%2F%202".
    const char *cfg = R"({"net":{"name":"kept / 2"}})";
    const char *zones = R"([{"zones_3":{"x":"7","y":"8"}}])";
    const char *bad = "{broken";
    ds_usr_cfg_record recs[5] = {};
    auto fill = [](ds_usr_cfg_record &r, const char *m, const char *t, const char *text, uint32_t len) {
        std::strcpy(r.module, m);
        std::strcpy(r.table, t);
        r.text = text;
        r.text_len = len;
    };
    // The length includes the terminator.
    fill(recs[0], "ucm", "cfg", cfg, static_cast<uint32_t>(std::strlen(cfg) + 1));
    // Broken JSON is logged once and skipped, and the records after it are still saved.
    fill(recs[1], "ucm", "cfg", bad, static_cast<uint32_t>(std::strlen(bad) + 1));
    // A length of 0 skips the record without a log line, and so does the null text in the last
    // record.
    fill(recs[2], "ucn", "misc", cfg, 0);
    fill(recs[3], "ucm", "zones", zones, static_cast<uint32_t>(std::strlen(zones) + 1));
    fill(recs[4], "ucm", "cfg", nullptr, 5);
    ASSERT_EQ(ds_save_multi_usr_cfg(recs, 5), 0);
    EXPECT_EQ(count_logs("[DS]ds_config_append_usr_cfg failed"), 1);
    std::vector<uint8_t> c0 = copy(0);
    // This save records the size of a whole copy as the area, where the ordinary save records the
    // header plus its texts.
    EXPECT_EQ(get_le32(c0.data() + 24), kUcCopySize);
    std::vector<std::string> expect = {R"({"ucm":{"cfg":{"net":{"name":"kept%20%2F%202"}}}})",
                                       R"({"ucm":{"zones":[{"zones_3":{"x":"7","y":"8"}}]}})"};
    EXPECT_EQ(texts_of(c0), expect);
    EXPECT_EQ(c0, copy(1));

    // The store still holds the values of kSetAll, so the load shows what a partial image replaces
    // and what it leaves.
    ASSERT_EQ(ds_load_usr_cfg(), 0);
    EXPECT_STREQ(net().name, "kept / 2");
    EXPECT_EQ(net().port, 8080) << "what the image does not name keeps its value";
    EXPECT_NE(ds_find_section("ucm", "zones", "zones_3"), nullptr);
}

namespace {

// A single one-byte option under one-letter names keeps the packed text as short as possible.
const ds_option_desc k_tiny_opt[] = {{.name = "v", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 0, .size = 1, .extra = nullptr}};
const ds_segment_desc k_tiny_seg[] = {{"s", 1, 0, DS_LIMIT_RW, 0x7, 4, k_tiny_opt, 1}};
const ds_section_desc k_tiny_secs[] = {{"s", 1, k_tiny_seg}};
const ds_table_desc k_tiny_tables[] = {{"c", DS_ATTR_CONFIG, 0, 0, 1, k_tiny_secs}};
const ds_module_desc k_tiny = {.name = "t", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                               .stop = nullptr, .table_count = 1, .tables = k_tiny_tables, .watch_count = 0,
                               .watches = nullptr};

class UcTinyTest : public UcTest {
protected:
    // Replaces both usual modules, so this text is the only one in the image.
    void register_models() override { ASSERT_NE(ds_register_module("t", &k_tiny), nullptr); }
};

} // namespace

// A configuration this small compresses to more bytes than its texts.
TEST_F(UcTinyTest, ConfigurationSmallerThanItsZlibStreamStillSaves)
{
    ASSERT_EQ(request(R"({"method":"set","t":{"s":{"v":"5"}}})"), 0);
    ASSERT_EQ(ds_lock(), 0);
    int n = ds_pack_usr_cfg();
    ds_unlock();
    // The text has 27 characters and a terminator.
    ASSERT_EQ(n, USR_CFG_HEADER + 28);
    ASSERT_EQ(ds_save_usr_cfg_block(), 0);
    std::vector<std::string> expect = {R"({"t":{"c":{"s":{"v":"5"}}}})"};
    EXPECT_EQ(texts_of(copy(0)), expect);
    EXPECT_EQ(get_le32(copy(0).data() + 24), static_cast<uint32_t>(n));
    // The stored stream is longer than the 28 bytes it came from, so a buffer sized by the texts
    // alone would be too small.
    EXPECT_GT(get_le32(copy(0).data() + 20), 28u);
}
