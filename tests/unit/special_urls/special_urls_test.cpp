// The configuration export file, its import checks, the log records and
// their pages, the plug-in answer and the rights of the server's own URLs.
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "platform/bytes.h"
#include "core/webapi/http_internal.h"
#include "core/webapi/special_requests.h"
#include "platform/jso.h"
#include "platform/orva_time.h"
#include "uc_model.h"

namespace {

// Offset of the export header in the decrypted data; the header area fills the bytes before it. In
// the file everything lies 16 bytes further on, behind the digest.
constexpr uint32_t kPart = 0x1000;
constexpr uint32_t kProduct = 0x12345678;

// Stands for the device's own header, which goes into an export and is compared again on import.
// The refusal test changes bytes 10, 33 and 35 of it, one each in the magic, the vendor id and the
// zone code.
std::vector<uint8_t> header()
{
    std::vector<uint8_t> h(SPECIAL_ZT_HEADER_LEN, 0);
    // The 19 characters fill bytes 4 to 22 without a terminator.
    std::memcpy(h.data() + 4, "ORVA_ZT_HEAD_MAGIC!", 19);
    h[32] = 0x00;
    h[33] = 0x2a;   // vendor id
    h[34] = 0x00;
    h[35] = 0x07;   // zone code
    h[100] = 0x55;  // beyond the compared fields
    return h;
}

class Special : public UcTest {
protected:
    // The export file of the model's configuration as it stands.
    std::vector<uint8_t> exported()
    {
        // The order matters: the packed size gives the buffer capacity, and the packer then
        // returns the number of bytes that really go into the export. Failures use EXPECT because
        // ASSERT needs a function that returns void.
        int size = ds_pack_usr_cfg();
        EXPECT_GT(size, 0);
        std::vector<uint8_t> image(ds_pack_config_capacity(static_cast<uint32_t>(size)));
        int n = ds_pack_config_ex(image.data(), static_cast<uint32_t>(image.size()), static_cast<uint32_t>(size), 1);
        EXPECT_GT(n, 0);
        std::vector<uint8_t> file;
        EXPECT_EQ(special_build_export(image.data(), static_cast<uint32_t>(n), header().data(), kPart, kProduct, &file),
                  0);
        return file;
    }
    // Takes the file by value, so whatever the check does to the buffer, the caller's copy can be
    // imported again. The check reports through off where the configuration starts.
    int import(std::vector<uint8_t> file, const std::vector<uint8_t> &own, uint32_t product = kProduct)
    {
        size_t off = 0;
        int r = special_check_import(file.data(), file.size(), own.data(), kPart, product, &off);
        // A refused file returns here, before the parser could change the configuration.
        if (r != 0)
            return r;
        return ds_parse_config(file.data() + off, static_cast<uint32_t>(file.size() - off));
    }
};

TEST_F(Special, ExportFileLayoutAndRoundTrip)
{
    ASSERT_EQ(request(R"({"method":"set","ucm":{"net":{"name":"cam one","port":"8080","enabled":"on"}}})"), 0);
    std::vector<uint8_t> file = exported();
    // The 16 digest bytes stay outside the encryption; the rest has to be whole blocks of 8 bytes.
    ASSERT_EQ((file.size() - 16) % 8, 0u);
    // Decrypted in a copy, the header area carries the offsets and the
    // export header the product id.
    std::vector<uint8_t> plain(file.begin() + 16, file.end());
    ASSERT_EQ(ds_decrypt_config(plain.data(), static_cast<uint32_t>(plain.size())), 0);
    // This offset counts the digest in front, 0x1000 + 16 = 0x1010, which is the place in the
    // file. The one at 84 is the place in the decrypted data, 0x1000.
    EXPECT_EQ(get_be32(plain.data() + 64), kPart + 16);
    EXPECT_EQ(get_be32(plain.data() + 84), kPart);
    // The export header is 24 bytes long and holds the image length n in its last four; the length
    // at 68 covers header and image together.
    uint32_t n = get_be32(plain.data() + kPart + 20);
    EXPECT_EQ(get_be32(plain.data() + 68), n + 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(plain.data() + kPart)), "ORVA-CONFIG");
    EXPECT_EQ(get_be32(plain.data() + kPart + 16), kProduct);
    // Rounds up to the next multiple of 8. With n = 1001 the content is 4096 + 24 + 1001 = 5121
    // bytes and the padded size 5128.
    EXPECT_EQ(plain.size(), (kPart + 24 + n + 7) / 8 * 8);
    EXPECT_EQ(plain[100], 0x55);

    // Without this change the checks below would pass even if the import did nothing.
    ASSERT_EQ(request(R"({"method":"set","ucm":{"net":{"name":"changed","port":"1"}}})"), 0);
    ASSERT_EQ(import(file, header()), 0);
    UcNet v = net();
    EXPECT_STREQ(v.name, "cam one");
    EXPECT_EQ(v.port, 8080);
}

TEST_F(Special, ImportRefusesChangedForeignOrMismatchedFiles)
{
    std::vector<uint8_t> good = exported();
    // Each row changes one thing, either a byte of the file, a byte of the device's header or the
    // product id, and that alone must be enough for a refusal.
    struct Case {
        const char *what;
        // An offset into the whole file, so places in the decrypted data are written with 16
        // added. As 0 means no flip, the first byte cannot be tried from this table and gets its
        // own check below.
        size_t byte;   // flipped byte (0 none)
        int own_byte;  // own header byte changed (-1 none)
        uint32_t product;
    } cases[] = {
        {"last byte", good.size() - 1, -1, kProduct},
        {"digest byte", 15, -1, kProduct},
        {"header byte", 16 + 70, -1, kProduct},
        {"image byte", 16 + kPart + 40, -1, kProduct},
        {"other product", 0, -1, kProduct + 1},
        {"other magic", 0, 10, kProduct},
        {"other vendor", 0, 33, kProduct},
        {"other zone", 0, 35, kProduct},
    };
    for (const Case &c : cases) {
        // Each row starts again from the good file and an unchanged header, so changes do not add
        // up.
        std::vector<uint8_t> f = good;
        if (c.byte)
            f[c.byte] ^= 0x01;
        std::vector<uint8_t> own = header();
        if (c.own_byte >= 0)
            own[static_cast<size_t>(c.own_byte)] ^= 0x01;
        EXPECT_EQ(import(f, own, c.product), DS_ERR_INTERNAL) << c.what;
    }
    // A digest that holds a zero byte is still compared to its end.
    std::vector<uint8_t> f = good;
    f[0] = 0;
    EXPECT_EQ(import(f, header()), DS_ERR_INTERNAL);
    // Truncated files never read past their end.
    for (size_t len : {size_t(0), size_t(15), size_t(16), size_t(16 + kPart), good.size() - 8}) {
        // The copy holds exactly len bytes. The lengths stop before and right after the digest, at
        // the end of the header area, and one block short of the full file, where the size is
        // still a multiple of 8.
        std::vector<uint8_t> t(good.begin(), good.begin() + static_cast<long>(len));
        size_t off = 0;
        EXPECT_EQ(special_check_import(t.data(), t.size(), header().data(), kPart, kProduct, &off), DS_ERR_INTERNAL)
            << len;
    }
    // The untouched file is still accepted, so the refusals above came from the changes and not
    // from the file itself.
    EXPECT_EQ(import(good, header()), 0);
}

// An area holding the given records back to back, then the empty one.
std::vector<uint8_t> area(const std::vector<std::string> &recs)
{
    // The zero fill supplies both the terminator of each record and the empty record at the end,
    // so the records with their terminators must take less than 4096 bytes.
    std::vector<uint8_t> a(4096, 0);
    size_t p = 0;
    for (const std::string &r : recs) {
        std::memcpy(a.data() + p, r.data(), r.size());
        // Skips one zero byte: after "<3>1[a", which is 6 bytes, the next record starts at 7.
        p += r.size() + 1;
    }
    return a;
}

// A record is a level in angle brackets, a time in seconds, and the text from the first "[" on.
TEST_F(Special, LogFilesRenderRecordsOfTheType)
{
    // One hour east of UTC, so 86400, midnight of 2 January 1970, is rendered as 01:00:00, and
    // 86461 as 01:01:01.
    orva_set_tz_offset(3600);
    // The first record has two brackets in a row. Only the first one ends the time; the second
    // belongs to the text and must come through unchanged.
    std::vector<uint8_t> a = area({"<3>86400[[uhttpd]op one", "<2>86461[bad thing", "<3>90000[op two"});
    struct Case {
        // 0 selects all records, another number those of that level. No match gives a single
        // newline, not an empty text.
        int type;
        const char *text;
    } cases[] = {
        {0, "<3>1970-01-02 01:00:00[[uhttpd]op one\r\n<2>1970-01-02 01:01:01[bad thing\r\n"
            "<3>1970-01-02 02:00:00[op two\r\n"},
        {3, "<3>1970-01-02 01:00:00[[uhttpd]op one\r\n<3>1970-01-02 02:00:00[op two\r\n"},
        {1, "\n"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(special_render_log(a.data(), a.size(), c.type, &out), 0);
        EXPECT_EQ(out, c.text) << c.type;
    }
    // The offset outlives this test, so it is put back before others render times.
    orva_set_tz_offset(0);
    std::string out;
    EXPECT_EQ(special_render_log(area({}).data(), 4096, 0, &out), 0);
    EXPECT_EQ(out, "\n");
    // A record without "[" ends the rendering with an error; an area without
    // its terminator is never read past its end.
    EXPECT_EQ(special_render_log(area({"<3>1[a", "<3>2 no bracket"}).data(), 4096, 0, &out), DS_ERR_INTERNAL);
    // Neither a zero byte nor a "[" occurs in these 64 bytes, so only the given size can stop the
    // search.
    std::vector<uint8_t> full(64, 'x');
    full[0] = '<';
    EXPECT_EQ(special_render_log(full.data(), full.size(), 0, &out), DS_ERR_INTERNAL);
}

// Filtering comes before paging: pages and the total count only the records of the wanted type,
// starting from the last one in the area.
TEST_F(Special, LogPagesCountFromTheNewest)
{
    std::vector<std::string> recs;
    // Every sixth record gets level 1, that is 6, 12, 18, 24 and 30, which leaves 25 of level 3.
    for (int i = 1; i <= 30; i++)
        recs.push_back("<" + std::to_string(i % 6 == 0 ? 1 : 3) + ">" + std::to_string(1000 + i) + "[rec " +
                       std::to_string(i));
    // 25 records of type 3: numbers 1..25 are records 29, 28, 27, 26, 25, 23, ...
    std::vector<uint8_t> a = area(recs);
    struct Case {
        // Page 2 of 10 skips the ten newest matches, 29 down to 19 without 24, and so starts at
        // record 17. Page 3 holds the five left over, and page 4 is empty but still a success.
        int page, per_page;
        std::vector<std::string> texts;
    } cases[] = {
        {1, 3, {"rec 29", "rec 28", "rec 27"}},
        {2, 10, {"rec 17", "rec 16", "rec 15", "rec 14", "rec 13", "rec 11", "rec 10", "rec 9", "rec 8", "rec 7"}},
        {3, 10, {"rec 5", "rec 4", "rec 3", "rec 2", "rec 1"}},
        {4, 10, {}},
    };
    for (const Case &c : cases) {
        JsoPtr ans(jso_new_obj());
        ASSERT_EQ(special_log_page(a.data(), a.size(), 3, c.page, c.per_page, ans.get()), 0);
        json_object *arr = jso_get(ans.get(), "syslog");
        ASSERT_EQ(jso_array_length(arr), c.texts.size()) << c.page;
        for (size_t i = 0; i < c.texts.size(); i++) {
            // The member names number the matches across pages, not within one: page 2 with 10 per
            // page starts at syslog_11.
            std::string name = "syslog_" + std::to_string(c.per_page * (c.page - 1) + 1 + static_cast<int>(i));
            const char *t = jso_obj_get_string_origin(jso_array_get_idx(arr, i), name.c_str());
            ASSERT_NE(t, nullptr) << name;
            std::string s(t);
            EXPECT_EQ(s.substr(s.find('[') + 1), c.texts[i]) << name;
        }
        int64_t total = 0, page = 0;
        jso_obj_get_int(ans.get(), "total", &total);
        jso_obj_get_int(ans.get(), "page", &page);
        // The total stays 25 on each page, including the empty one, so a client can work out the
        // number of pages.
        EXPECT_EQ(total, 25);
        EXPECT_EQ(page, c.page);
    }
}

// The plug-in exists for a client only if its file is present and the browser bits fit. Values out
// of range, a missing member, or a version that is null or lacks its fourth number give an error
// instead.
TEST_F(Special, PluginAnswer)
{
    struct Case {
        const char *param;
        const char *version;
        bool present;
        int code;
        // -1 marks the rows that fail; for them only the code is compared and the answer is left
        // unread.
        int exist;
    } cases[] = {
        {R"({"browser_type":1,"browser_bits":0,"browser_os":2,"browser_version":"1","os_version":"10"})", "1.2.3.4",
         true, 0, 1},
        {R"({"browser_type":1,"browser_bits":1,"browser_os":2,"browser_version":"1","os_version":"10"})", "1.2.3.4",
         true, 0, 0},
        {R"({"browser_type":1,"browser_bits":0,"browser_os":2,"browser_version":"1","os_version":"10"})", "1.2.3.4",
         false, 0, 0},
        {R"({"browser_type":7,"browser_bits":0,"browser_os":2,"browser_version":"1","os_version":"10"})", "1.2.3.4",
         true, DS_ERR_PLUGIN_URL, -1},
        {R"({"browser_type":1,"browser_bits":2,"browser_os":2,"browser_version":"1","os_version":"10"})", "1.2.3.4",
         true, DS_ERR_PLUGIN_URL, -1},
        {R"({"browser_type":1,"browser_bits":0,"browser_os":6,"browser_version":"1","os_version":"10"})", "1.2.3.4",
         true, DS_ERR_PLUGIN_URL, -1},
        {R"({"browser_type":1,"browser_bits":0,"browser_os":2,"os_version":"10"})", "1.2.3.4", true,
         DS_ERR_PLUGIN_URL, -1},
        {R"({"browser_type":1,"browser_bits":0,"browser_os":2,"browser_version":"1"})", "1.2.3.4", true,
         DS_ERR_PLUGIN_URL, -1},
        {R"({"browser_type":1,"browser_bits":0,"browser_os":2,"browser_version":"1","os_version":"10"})", "1.2.3",
         true, DS_ERR_PLUGIN_URL, -1},
        {R"({"browser_type":1,"browser_bits":0,"browser_os":2,"browser_version":"1","os_version":"10"})", nullptr,
         true, DS_ERR_PLUGIN_URL, -1},
    };
    for (const Case &c : cases) {
        JsoPtr p(jso_from_string(c.param));
        JsoPtr ans(jso_new_obj());
        EXPECT_EQ(special_plugin_answer(p.get(), c.version, c.present, ans.get()), c.code) << c.param;
        if (c.exist < 0)
            continue;
        // Starts at -1 so that a missing member cannot pass for the 0 some rows expect.
        int64_t exist = -1;
        jso_obj_get_int(ans.get(), "exist", &exist);
        EXPECT_EQ(exist, c.exist);
        // The URL has to be in the answer even when exist is 0, since a std::string cannot be
        // built from a null pointer. Only its value differs then.
        std::string url = jso_obj_get_string_origin(ans.get(), "plugin_url");
        EXPECT_EQ(url == "/admin/system/plugin_download", c.exist == 1) << url;
        EXPECT_STREQ(jso_obj_get_string_origin(ans.get(), "plugin_version"), c.version);
    }
}

TEST_F(Special, ServerUrlsCarryTheirRights)
{
    // The table of URLs is shared by the process, so it is emptied before the server's own URLs
    // are registered and again at the end.
    http_special_reset();
    ASSERT_EQ(special_request_init(), 0);
    struct Case {
        const char *url;
        int method;
        // The expected result for three callers with growing rights. The configuration URLs are
        // for the last one only, the logs and the plug-in for the last two.
        uint16_t guest, admin, root;
    } cases[] = {
        {"/admin/system/download_conf", HTTP_METHOD_GET, 0, 0, 1},
        {"/admin/system/upload_conf", HTTP_METHOD_POST, 0, 0, 1},
        {"/admin/system/downloads_logs", HTTP_METHOD_GET, 0, 1, 1},
        {"/admin/system/downloads_logserr", HTTP_METHOD_GET, 0, 1, 1},
        {"/admin/system/plugin_download", HTTP_METHOD_GET, 0, 1, 1},
    };
    http_context ctx{};
    for (const Case &c : cases) {
        std::snprintf(ctx.path, sizeof ctx.path, "%s", c.url);
        ctx.method = c.method;
        // The handler is looked up by path and method together, so both are set in ctx first.
        ASSERT_NE(http_special_handle(&ctx), nullptr) << c.url;
        uint16_t allow = http_special_allow(&ctx);
        EXPECT_EQ(ds_rights_allow(DS_ACCESS_GUEST, allow), c.guest) << c.url;
        EXPECT_EQ(ds_rights_allow(DS_ACCESS_GUEST | DS_ACCESS_ADMIN, allow), c.admin) << c.url;
        // 7 sets the three lowest bits, the full set of rights used in these tests.
        EXPECT_EQ(ds_rights_allow(7, allow), c.root) << c.url;
    }
    // No GET entry for the import URL: it is served as a file path.
    std::snprintf(ctx.path, sizeof ctx.path, "%s", "/admin/system/upload_conf");
    ctx.method = HTTP_METHOD_GET;
    EXPECT_EQ(http_special_handle(&ctx), nullptr);
    // A second registration replaces the handler and keeps one entry.
    auto h1 = [](http_context *) { return 1; };
    // The two handlers return different numbers, so the call below shows which one was kept. Both
    // ignore their argument, which is why it can be null there.
    auto h2 = [](http_context *) { return 2; };
    ASSERT_EQ(http_special_url_register("/admin/system/image_upgrade", HTTP_METHOD_POST, h1), 0);
    ASSERT_EQ(http_special_url_register("/admin/system/image_upgrade", HTTP_METHOD_POST, h2), 0);
    EXPECT_EQ(http_upgrade_special_handle("/admin/system/image_upgrade")(nullptr), 2);
    http_special_reset();
}

// The same operations asked for through a JSON request are checked against the rights of the
// request, not those of a URL.
TEST_F(Special, ActionsNeedTheirRights)
{
    http_special_reset();
    ds_obtain_module_node("system");
    ASSERT_EQ(special_request_init(), 0);
    struct Case {
        const char *action;
        // A bit mask: 1 and 3 are refused for the configuration actions, while 7 gets through.
        uint16_t rights;
        int code;
    } cases[] = {
        {"download_conf", 1, DS_ERR_FORBIDDEN},
        {"download_conf", 3, DS_ERR_FORBIDDEN},
        {"upload_conf", 3, DS_ERR_FORBIDDEN},
        {"firmware_upgrade", 3, DS_ERR_FORBIDDEN},
        {"upload_conf", 7, 0},
        {"read_logs", 1, DS_ERR_FORBIDDEN},
        {"download_logs", 1, DS_ERR_FORBIDDEN},
    };
    for (const Case &c : cases) {
        ds_request req{};
        req.rights = c.rights;
        // For upload_conf this gives {"method":"do","system":{"upload_conf":{}}}.
        std::string text = std::string(R"({"method":"do","system":{")") + c.action + R"(":{}}})";
        req.request = jso_from_string(text.c_str());
        // Parsing comes first, as handling works on what it left in req; the final code is read
        // after both.
        ds_parse(&req);
        ds_handle(&req);
        EXPECT_EQ(req.error_code, c.code) << c.action << " " << c.rights;
        // The test holds the request and the answer, and releases both once per row.
        json_object_put(req.request);
        json_object_put(req.answer);
    }
    http_special_reset();
}

} // namespace
