// The older configuration image (DES, key, copy checks, archive names), the
// old text files and the conversion of table rows, and the two actions.
#include <sys/stat.h>
#include <zlib.h>

#include <mbedtls/md5.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "core/usr_cfg_conv/conv_table.h"
#include "core/usr_cfg_conv/usr_cfg_conv.h"
#include "ds_fixture.h"
#include "platform/bytes.h"
#include "platform/jso.h"

namespace {

// Turns pairs of hex digits into bytes, so "0A1B" gives 0x0A, 0x1B. The loop needs both digits of
// a pair, so a lone last digit is dropped, and std::stoi throws on a pair that does not start as a
// number.
std::vector<uint8_t> hex(const char *h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return v;
}

TEST(OldDes, KnownVectorAndPartialBlocks)
{
    std::vector<uint8_t> key = hex("133457799BBCDFF1"), in = hex("0123456789ABCDEF");
    uint8_t out[32] = {};
    // The output size passed in counts too. The accepted calls below offer at least the input
    // length plus 8 (11 for 3 bytes, 19 for 11), while 15 for 8 bytes is one short and returns 0.
    ASSERT_EQ(usr_cfg_des_crypt(in.data(), 8, out, sizeof out, key.data(), 1), 8u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), hex("85E813540F0AB405"));
    uint8_t back[32] = {};
    ASSERT_EQ(usr_cfg_des_crypt(out, 8, back, sizeof back, key.data(), 0), 8u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), in);
    // Encryption pads a partial block with zeros; decryption of a partial
    // block writes only its bytes; a short output buffer does nothing.
    uint8_t three[3] = {1, 2, 3}, enc[16] = {};
    EXPECT_EQ(usr_cfg_des_crypt(three, 3, enc, 11, key.data(), 1), 8u);
    uint8_t padded[8] = {1, 2, 3, 0, 0, 0, 0, 0}, enc2[16] = {};
    usr_cfg_des_crypt(padded, 8, enc2, 16, key.data(), 1);
    EXPECT_EQ(std::memcmp(enc, enc2, 8), 0);
    uint8_t dec[16];
    std::memset(dec, 0xAA, sizeof dec);
    // Eleven bytes are one full block and three bytes of the next. The 0xAA fill shows where
    // writing ends: dec[11] must still hold it, so the tail of the second block is not written
    // out.
    EXPECT_EQ(usr_cfg_des_crypt(enc, 11, dec, 19, key.data(), 0), 11u);
    EXPECT_EQ(dec[11], 0xAA);
    EXPECT_EQ(usr_cfg_des_crypt(in.data(), 8, out, 15, key.data(), 1), 0u);
}

TEST(OldKey, FromDescriptionText)
{
    // A null key means that only the return code is checked for that text. The key is eight
    // characters and a terminator, hence the nine-byte buffers.
    struct Case {
        const char *desc;
        int rc;
        const char *key;
    } cases[] = {
        {"ORVA-C100", 0, "6a24cf7f"},        // what make_old_image.py derives
        {"\"ORVA-C100\"", 0, "6a24cf7f"},    // quotes are skipped
        {"ORVA-C100-XY", 0, nullptr},
        {"", -1, nullptr},
    };
    for (const Case &c : cases) {
        char key[9] = {};
        EXPECT_EQ(usr_cfg_old_key(c.desc, std::strlen(c.desc), key), c.rc) << c.desc;
        if (c.key) {
            EXPECT_STREQ(key, c.key) << c.desc;
        }
    }
    // Only the first twelve characters count.
    char a[9], b[9];
    ASSERT_EQ(usr_cfg_old_key("ABCDEFGHIJKLxyz", 15, a), 0);
    ASSERT_EQ(usr_cfg_old_key("ABCDEFGHIJKL", 12, b), 0);
    EXPECT_STREQ(a, b);
}

// ---- images built here the way the older firmware wrote them

struct Entry {
    // 0 is a folder and 1 is a file, as the archive test below uses them.
    int type;
    // Index of the containing folder in the same entry table, not an offset; entry 0 is the root.
    uint32_t parent;
    std::string name;
    uint32_t level;
    std::string data;
};

// Lays out an archive: a 16-byte header, the entry count at 16, entries from 20 on, and the file
// data after the fixed-size table. The data carries no offsets, so a reader finds a file only by
// adding up the sizes of the entries before it. The entries given must fit into UC_OLD_TABLE_SIZE.
// A nonzero count_override changes only the stated count, not the table.
std::vector<uint8_t> archive(const std::vector<Entry> &es, uint32_t count_override = 0)
{
    std::vector<uint8_t> a(16 + UC_OLD_TABLE_SIZE, 0);
    put_be32(a.data(), 1);
    put_be32(a.data() + 16, count_override ? count_override : static_cast<uint32_t>(es.size()));
    for (size_t i = 0; i < es.size(); i++) {
        uint8_t *e = a.data() + 20 + i * UC_OLD_ENTRY_SIZE;
        e[0] = static_cast<uint8_t>(es[i].type);
        put_be32(e + 4, es[i].parent);
        // The name field is 64 bytes at offset 8 of the entry. Shorter names end in the zeros the
        // vector was filled with; a name of 64 characters fills the field and has no terminator.
        std::memcpy(e + 8, es[i].name.data(), std::min<size_t>(es[i].name.size(), 64));
        put_be32(e + 72, es[i].level);
        put_be32(e + 76, static_cast<uint32_t>(es[i].data.size()));
    }
    for (const Entry &e : es)
        a.insert(a.end(), e.data.begin(), e.data.end());
    return a;
}

// The same eight characters that the key test expects for "ORVA-C100", here as raw bytes without a
// terminator.
const uint8_t kKey[8] = {'6', 'a', '2', '4', 'c', 'f', '7', 'f'};

// Wraps an archive as one image copy: a 16-byte header with magic, version and total length, then
// the encrypted body, then a 16-byte MD5. The body holds the plain size, the compressed size and
// the zlib stream.
std::vector<uint8_t> copy_of(const std::vector<uint8_t> &plain)
{
    // compressBound gives the worst case for the buffer; compress2 then replaces zl with the real
    // length, so the body may only be sized after that call.
    uLongf zl = compressBound(plain.size());
    std::vector<uint8_t> z(zl);
    compress2(z.data(), &zl, plain.data(), plain.size(), 9);
    std::vector<uint8_t> dec(8 + zl);
    put_be32(dec.data(), static_cast<uint32_t>(plain.size()));
    put_be32(dec.data() + 4, static_cast<uint32_t>(zl));
    std::memcpy(dec.data() + 8, z.data(), zl);
    // Rounds up to whole DES blocks: a 61-byte stream with its 8 bytes of sizes makes 69, which
    // becomes 72.
    dec.resize((dec.size() + 7) / 8 * 8, 0);
    std::vector<uint8_t> c(16 + dec.size() + 16 + 8, 0);
    put_be32(c.data() + 4, UC_OLD_MAGIC);
    put_be16(c.data() + 8, UC_OLD_VERSION);
    put_be32(c.data() + 12, static_cast<uint32_t>(16 + dec.size() + 16));
    usr_cfg_des_crypt(dec.data(), dec.size(), c.data() + 16, c.size() - 16, kKey, 1);
    // The digest covers the body before encryption, zero padding included, so a reader has to
    // decrypt the whole body before it can compare.
    mbedtls_md5_ret(dec.data(), dec.size(), c.data() + 16 + dec.size());
    c.resize(16 + dec.size() + 16);
    return c;
}

TEST(OldImage, CopyChecks)
{
    std::vector<uint8_t> plain = archive({{0, 0, "uc_conf", 1, ""}, {1, 0, "system", 2, "config x 'y'\n"}});
    std::vector<uint8_t> good = copy_of(plain);
    std::vector<uint8_t> out;
    ASSERT_EQ(uc_old_release_copy(good.data(), good.size(), kKey, &out), 0);
    EXPECT_EQ(out, plain);
    // Each case flips one bit of a good copy, so one check at a time has to catch it. Offsets
    // follow the layout of copy_of: at 12 the flip hits the top byte of the big-endian length, and
    // 20 lies in the first encrypted block.
    struct Case {
        const char *what;
        size_t at;
        uint8_t x;
    } cases[] = {
        {"magic", 4, 0x01}, {"version", 9, 0x01}, {"length", 12, 0x01}, {"ciphertext", 20, 0x01},
        {"digest first", good.size() - 16, 0x01}, {"digest last", good.size() - 1, 0x80},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> b = good;
        b[c.at] ^= c.x;
        EXPECT_EQ(uc_old_release_copy(b.data(), b.size(), kKey, &out), -1) << c.what;
    }
    // Another key, a truncated copy.
    uint8_t other[8] = {'0', '0', '0', '0', '0', '0', '0', '1'};
    EXPECT_EQ(uc_old_release_copy(good.data(), good.size(), other, &out), -1);
    // The header still states the full length, so a copy cut by one block no longer agrees with
    // it.
    EXPECT_EQ(uc_old_release_copy(good.data(), good.size() - 8, kKey, &out), -1);
}

TEST(OldImage, ArchiveNamesStayPlainAndDataFollowsEntryOrder)
{
    std::vector<Entry> es = {
        {0, 0, "uc_conf", 1, ""},
        {1, 0, "..", 2, "AA"},            // skipped, its two bytes still consumed
        {1, 0, "a/b", 2, "BB"},
        {1, 0, ".", 2, "C"},
        {1, 0, "", 2, "D"},
        {0, 0, "sub", 2, ""},
        {1, 5, "inner", 3, "inner-data"},
        {1, 99, "orphan", 2, "E"},        // parent out of range
        {1, 0, std::string(64, 'n'), 2, "F"},   // no terminator
        {1, 0, "system", 2, "sys-data"},
    };
    std::vector<uint8_t> a = archive(es);
    std::vector<uc_old_file> files;
    ASSERT_EQ(uc_old_archive(a.data(), a.size(), &files), 0);
    // Only "sub", "inner" and "system" remain; the root's own name does not appear in the paths.
    // "inner" starts at data byte 6, after AA, BB, C and D, and "system" at 18, after ten more
    // bytes and E and F. If a skipped entry did not consume its data, both contents would be
    // shifted.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "sub");
    EXPECT_EQ(files[1].path, "sub/inner");
    EXPECT_EQ(std::string(files[1].data.begin(), files[1].data.end()), "inner-data");
    EXPECT_EQ(files[2].path, "system");
    EXPECT_EQ(std::string(files[2].data.begin(), files[2].data.end()), "sys-data");
    // Too many entries, or a size beyond the end, refuse the archive.
    std::vector<uint8_t> many = archive(es, UC_OLD_MAX_ENTRIES + 1);
    files.clear();
    EXPECT_EQ(uc_old_archive(many.data(), many.size(), &files), -1);
    std::vector<uint8_t> cut = a;
    // Three bytes less leave 5 of the 8 bytes of "system", the last entry. The whole archive is
    // refused, not just that file.
    cut.resize(cut.size() - 3);
    files.clear();
    EXPECT_EQ(uc_old_archive(cut.data(), cut.size(), &files), -1);
}

// ---- conversion over a small data store

struct ThirdAccount {
    // One byte longer than the 32 that the option table declares, which leaves room for the
    // terminator.
    char username[33];
    char passwd[33];
    uint8_t pad[61];
    char ciphertext[241];
    uint8_t pad2[4];
    // Lies at 33 + 33 + 61 + 241 + 4 = 372, the offset written by hand in the option table; the
    // two must change together.
    uint32_t enabled;
};
static_assert(sizeof(ThirdAccount) == 376, "layout");

const ds_option_desc k_third_opts[] = {
    {.name = "username", .type = OPT_TYPE_STRING, .flags = 0, .offset = 0, .size = 32, .extra = nullptr},
    {.name = "enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 372, .size = 4, .extra = nullptr},
};
// The size 376 and the option count 2 repeat facts of the struct and the option table, so a new
// field or option has to be entered here as well.
const ds_segment_desc k_third_seg[] = {{"third_account", 1, 0, DS_LIMIT_RW, 0x7, 376, k_third_opts, 2}};
const ds_section_desc k_um_secs[] = {{"third_account", 1, k_third_seg}};
const ds_table_desc k_um_tables[] = {{"user_management", DS_ATTR_CONFIG, 0, 0, 1, k_um_secs}};
// The alarm_mode fields at 8 and 15 are not declared as options, which is why their test reads the
// whole 40-byte segment raw.
const ds_option_desc k_alarm_opts[] = {
    {.name = "alarm_type", .type = OPT_TYPE_UINT16, .flags = 0, .offset = 22, .size = 2, .extra = nullptr}};
const ds_segment_desc k_alarm_seg[] = {{"chn1_msg_alarm_info", 1, 0, DS_LIMIT_RW, 0x7, 40, k_alarm_opts, 1}};
const ds_section_desc k_alarm_secs[] = {{"chn1_msg_alarm_info", 1, k_alarm_seg}};
const ds_table_desc k_alarm_tables[] = {{"msg_alarm", DS_ATTR_CONFIG, 0, 0, 1, k_alarm_secs}};

const ds_module_desc k_um = {.name = "user_management", .init = nullptr, .check = nullptr, .reload = nullptr,
                             .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_um_tables,
                             .watch_count = 0, .watches = nullptr};
const ds_module_desc k_alarm = {.name = "msg_alarm", .init = nullptr, .check = nullptr, .reload = nullptr,
                                .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_alarm_tables,
                                .watch_count = 0, .watches = nullptr};

// Finds a conversion row by file, option and offset. The offset is needed because one option can
// have several rows, such as alarm_mode at 8 and 15. Without a match it gives -1, which the
// converter refuses.
int row_of(const char *file, const char *option, uint32_t offset)
{
    for (int i = 0; i < k_uc_conv_row_count; i++) {
        const uc_conv_row &r = k_uc_conv_rows[i];
        if (std::strcmp(r.file, file) == 0 && std::strcmp(r.option, option) == 0 && r.offset == offset)
            return i;
    }
    return -1;
}

// Runs the converter against a store holding just the user_management and msg_alarm tables above,
// so rows for other modules meet a missing section. Tests put old text files into the conversion
// folder, convert, and then check the store, the logs or the answer to a request.
class Conv : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        // The modules have to be registered before ds_modeling builds the store from them.
        ASSERT_NE(ds_register_module("user_management", &k_um), nullptr);
        ASSERT_NE(ds_register_module("msg_alarm", &k_alarm), nullptr);
        usr_cfg_conv_main();
        ASSERT_EQ(ds_modeling(), 0);
        // No start step runs in this fixture, so the flag is set by hand on every registered
        // module.
        list_for_each_entry(m, ds_module_list(), ds_module_node, link)
            m->started = 1;
        ASSERT_EQ(usr_cfg_conv_init(), 0);   // no old image: registers the actions only
        // old_file relies on this folder: an ofstream creates files but no directories.
        std::filesystem::create_directories(root_ + UC_CONV_DIR);
    }
    // Replaces the whole file, so a second call in a test leaves nothing of the first text. The
    // name is joined to UC_CONV_DIR without a separator.
    void old_file(const std::string &name, const std::string &text)
    {
        std::ofstream(root_ + UC_CONV_DIR + name, std::ios::binary | std::ios::trunc) << text;
    }
    ThirdAccount third()
    {
        ThirdAccount t{};
        EXPECT_EQ(ds_read("/user_management/third_account", &t, sizeof t), 376);
        return t;
    }
    // Sends a request as JSON text and returns its error_code, or -1 if the answer has none. The
    // answer text is copied out before the object is released, since the string belongs to the
    // object.
    int code_of(const std::string &text, uint16_t rights = DS_RIGHTS_ROOT, std::string *answer = nullptr)
    {
        json_object *a = ds_handle_text(text.c_str(), text.size(), rights);
        int64_t code = -1;
        jso_obj_get_int(a, "error_code", &code);
        if (answer)
            *answer = a ? jso_to_string_origin(a) : "";
        json_object_put(a);
        return static_cast<int>(code);
    }
};

TEST_F(Conv, UciValuesSectionsEndAtBlankLines)
{
    // The unquoted "bad line" must not disturb the option before it. The second section follows
    // "stray" without a blank line and must still be found.
    old_file("system", "config sys 'sys'\n\toption dev_alias 'Hall cam'\n\toption bad line\n\n"
                       "\toption stray 'x'\nconfig basic 'basic'\n\toption timezone 'UTC+02:00'\n");
    struct Case {
        const char *section, *option;
        int rc;
        const char *value;
    } cases[] = {
        {"sys", "dev_alias", 0, "Hall cam"},
        {"sys", "stray", -1, nullptr},       // after the blank line: outside the section
        {"basic", "timezone", 0, "UTC+02:00"},
        {"basic", "nothing", -1, nullptr},
        {"none", "timezone", -1, nullptr},
    };
    for (const Case &c : cases) {
        char out[64] = {};
        EXPECT_EQ(get_uci_option_value("system", c.section, c.option, out, sizeof out), c.rc) << c.option;
        if (c.value) {
            EXPECT_STREQ(out, c.value);
        }
    }
    // Five bytes hold four characters and the terminator, so a value that is too long is cut and
    // still counts as success.
    char small[5];
    ASSERT_EQ(get_uci_option_value("system", "sys", "dev_alias", small, sizeof small), 0);
    EXPECT_STREQ(small, "Hall");
    char name[32];
    EXPECT_EQ(extract_section_name("config wifi-iface 'sta0'", name, sizeof name), 0);
    EXPECT_STREQ(name, "sta0");
    // A section needs both a type and a quoted name; with the type missing there is no name to
    // return.
    EXPECT_EQ(extract_section_name("config 'sta0'", name, sizeof name), -1);
    EXPECT_EQ(get_uci_option_value("missing", "a", "b", name, sizeof name), -1);
}

TEST_F(Conv, RowsConvertByKindAndKeepFieldsOnBadValues)
{
    old_file("user_management", "config account 'third_account'\n\toption username '" + std::string(40, 'u') +
                                    "'\n\toption enabled 'on'\n\n");
    ASSERT_EQ(convert_qel_config_value_to_orva(row_of("user_management", "username", 0)), 0);
    ASSERT_EQ(convert_qel_config_value_to_orva(row_of("user_management", "enabled", 372)), 0);
    ThirdAccount t = third();
    EXPECT_EQ(std::string(t.username), std::string(32, 'u'));   // truncated to the field
    EXPECT_EQ(t.enabled, 1u);
    old_file("user_management", "config account 'third_account'\n\toption enabled 'yes'\n\n");
    // The field holds 1 from the conversion before, so reading 1 again below shows that a refused
    // value leaves the store as it was. The log line shows that the value was the reason.
    EXPECT_EQ(convert_qel_config_value_to_orva(row_of("user_management", "enabled", 372)), -1);
    EXPECT_EQ(count_logs("[USR_CFG_CONV]uc_config enabled conv failed"), 1);
    EXPECT_EQ(third().enabled, 1u);
    // A row whose section the store does not have is skipped.
    EXPECT_EQ(convert_qel_config_value_to_orva(row_of("audio_config", "volume", 0)), -1);
    EXPECT_EQ(count_logs("[USR_CFG_CONV]read /audio_config/speaker info erro"), 1);
    EXPECT_EQ(convert_qel_config_value_to_orva(-1), -1);
    // Valid rows run from 0 to the count minus one; this call and the one before it are the
    // nearest indexes outside.
    EXPECT_EQ(convert_qel_config_value_to_orva(uc_conv_row_count()), -1);
}

TEST_F(Conv, AlarmModeEntriesStartAgainForEachConversion)
{
    old_file("msg_alarm", "config alarm 'chn1_msg_alarm_info'\n\tlist alarm_mode 'light'\n\tlist alarm_mode 'sound'\n\n");
    // Each of the two rows takes the next alarm_mode entry of the list, so their order matters and
    // the position lasts between calls. uc_conv_reset puts it back to the start, and the second
    // round must therefore end with the same fields as the first.
    for (int round = 0; round < 2; round++) {
        uc_conv_reset();
        ASSERT_EQ(convert_qel_config_value_to_orva(row_of("msg_alarm", "alarm_mode", 8)), 0) << round;
        ASSERT_EQ(convert_qel_config_value_to_orva(row_of("msg_alarm", "alarm_mode", 15)), 0) << round;
        uint8_t v[40] = {};
        ASSERT_EQ(ds_read("/msg_alarm/chn1_msg_alarm_info", v, 40), 40);
        // "light" went to 15 and cleared 8; the second entry then took 15.
        EXPECT_STREQ(reinterpret_cast<char *>(v + 8), "") << round;
        EXPECT_STREQ(reinterpret_cast<char *>(v + 15), "sound") << round;
    }
}

TEST_F(Conv, WriteQelConfigTakesOnlyModuleNamesOfTheTable)
{
    struct Case {
        const char *module;
        int code;
    } cases[] = {
        {"../escape", -40205}, {"a/b", -40205}, {"..", -40205}, {"nonsense", -40205}, {"", -40205},
        {"system", 0}, {"record_plan", 0},
    };
    for (const Case &c : cases) {
        // In a raw string the \n stays a backslash and an n, which the JSON parser then turns into
        // the line break of the file.
        std::string req = std::string(R"({"method":"do","usr_cfg_conv":{"writeQelConfig":{"module_list":[{"module":")") +
                          c.module + R"(","data":"config x 'y'\n"}]}}})";
        EXPECT_EQ(code_of(req), c.code) << c.module;
    }
    EXPECT_TRUE(std::filesystem::exists(root_ + UC_CONV_DIR + "system"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/tmp/etc/escape"));
    EXPECT_FALSE(std::filesystem::exists(root_ + UC_CONV_DIR + "nonsense"));
    // A missing module_list and an entry without data give the same code as an unknown module
    // name.
    EXPECT_EQ(code_of(R"({"method":"do","usr_cfg_conv":{"writeQelConfig":{}}})"), -40205);
    EXPECT_EQ(code_of(R"({"method":"do","usr_cfg_conv":{"writeQelConfig":{"module_list":[{"module":"system"}]}}})"),
              -40205);
    // Admins may not write or convert old files.
    EXPECT_EQ(code_of(R"({"method":"do","usr_cfg_conv":{"writeQelConfig":{"module_list":[]}}})", 3), -40107);
    EXPECT_EQ(code_of(R"({"method":"do","usr_cfg_conv":{"transformTrigger":{}}})", 3), -40107);
}

TEST_F(Conv, TransformTriggerListsModulesWithoutFiles)
{
    old_file("user_management", "config account 'third_account'\n\toption username 'listed'\n\n");
    std::string ans;
    EXPECT_EQ(code_of(R"({"method":"do","usr_cfg_conv":{"transformTrigger":{"is_list":"1","file_delete":"0",)"
                      R"("module_list":[{"module":"user_management"},{"module":"led"},{"module":"../x"}]}}})",
                      DS_RIGHTS_ROOT, &ans),
              0);
    // Modules that could not be converted are named in the order of the request, while error_code
    // stays 0. A caller has to read fail_list to notice them.
    EXPECT_NE(ans.find(R"("fail_list":["led","../x"])"), std::string::npos) << ans;
    EXPECT_STREQ(third().username, "listed");
    EXPECT_TRUE(std::filesystem::exists(root_ + UC_CONV_DIR + "user_management"));   // file_delete "0"
    // Without a list everything is converted and the folder removed.
    EXPECT_EQ(code_of(R"({"method":"do","usr_cfg_conv":{"transformTrigger":{}}})"), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ + UC_CONV_DIR));
}

TEST_F(Conv, WeekPlanDayParsing)
{
    // The store here has no week-plan sections: each write is logged and
    // the conversion goes on; a bad day is skipped.
    old_file("record_plan", "config channel 'chn1_channel'\n\toption monday '0000-2400:1'\n"
                            "\toption tuesday '08x0-1200:1'\n\toption wednesday '0000-0100:7'\n\n");
    // Each day of the file takes another path: monday parses and reaches the write, tuesday has a
    // letter in its start time, wednesday has the type 7, and thursday is absent. The counts of
    // one show that an error on one day does not stop the days after it.
    EXPECT_NE(parse_qel_week_plan(), 0);
    EXPECT_EQ(count_logs("[USR_CFG_CONV]ds_write /record_plan/week_plan_1 failed"), 1);
    EXPECT_EQ(count_logs("[USR_CFG_CONV]parse tuesday plan failed"), 1);
    EXPECT_EQ(count_logs("[USR_CFG_CONV]type error"), 1);
    EXPECT_EQ(count_logs("[USR_CFG_CONV]get thursday value failed"), 1);
}

} // namespace
