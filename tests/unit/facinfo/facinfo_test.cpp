// The factory-information store over the flash device of this PC: the record
// as it lands in flash (checked with md5sum), the repair and its defaults,
// damaged and foreign records, the older fixed-offset layout.
#include "facinfo_root.h"

#include "platform/bytes.h"
#include "platform/jso.h"

#include <json-c/json.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// Exercises the store from two sides: through the flash calls, with the partition image prepared
// or damaged beforehand and compared byte by byte afterwards, and through calls that repair or
// read a record held in memory. Local builders lay out records in both the JSON and the
// fixed-offset form. The two share one frame: 4 bytes of magic, a big-endian 16-bit length L, a
// 16-bit format word, L bytes from offset 8 and a 16-byte digest at 8 + L, so 24 + L bytes in all.
// Case tables feed the parameterised tests.
extern char **environ;

namespace {

// The 14 keys that the repair fills in when they are missing. lensName and ffspin are left out
// because neither gets a default.
const char *kTableKeys[] = {"mac", "pin", "devId", "flashSign", "devName", "hwVer", "QRCode",
                            "testInfo", "focalLength", "codecType", "oemId", "region", "hwId", "hwIdDes"};

// A record as the store writes it: header, text with terminator, digest,
// zeros to the end.
std::vector<uint8_t> make_record(const std::string &text, uint16_t format = 0, size_t size = 0x10000)
{
    // The zero fill also supplies the text's terminator and the padding after the digest. The size
    // must be at least the text plus 25 bytes: 8 of header, 1 of terminator and 16 of digest.
    std::vector<uint8_t> rec(size, 0);
    memcpy(rec.data(), "M1CT", 4);
    put_be16(&rec[4], (uint16_t)(text.size() + 1));
    put_be16(&rec[6], format);
    memcpy(&rec[8], text.data(), text.size());
    // The digest covers the terminator too. EXPECT is used because ASSERT returns without a value
    // and cannot stand in a function that returns one.
    EXPECT_EQ(facinfo_md5(&rec[8 + text.size() + 1], &rec[8], text.size() + 1), 0);
    return rec;
}

// Gives every table key the value "v-" plus its own name, so that a value stored under the wrong
// key shows up. The last member, lensName or ffspin, also ends the list without a trailing comma.
std::string complete_json(bool with_lens)
{
    std::string s = "{";
    for (const char *k : kTableKeys)
        s += std::string("\"") + k + "\":\"v-" + k + "\",";
    s += with_lens ? "\"lensName\":\"wide\"}" : "\"ffspin\":\"123456789\"}";
    return s;
}

// md5sum run on a file, as 32 hexadecimal digits.
std::string md5sum_file(const std::string &file)
{
    // The child's standard output goes into this pipe. An empty string is returned for any
    // failure, so the caller checks for 32 characters before it compares digests.
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char *argv[] = {const_cast<char *>("md5sum"), const_cast<char *>(file.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "md5sum", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must go before the loop below: while it is open, read
    // never reports the end of the output.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // posix_spawnp returns an error number instead of setting errno, and pid names a child only
    // when that number is 0.
    if (rc == 0)
        waitpid(pid, &status, 0);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    // md5sum prints the digest first and the file name after it.
    return out.substr(0, 32);
}

// High half of each byte first and in lower case, as md5sum prints it: 0x9a becomes "9a".
std::string hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The hwId default expected from the sample file: one final newline dropped, then at most 32
// characters. It reads the source tree's file, not the copy under the test root.
std::string hw_id_sample()
{
    std::string s = FacinfoTest::source_file("/rootfs/etc/hw_id.bin");
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s.substr(0, 32);
}

TEST_F(FacinfoTest, BlankPartitionIsUnreadable)
{
    // Erased flash reads as 0xff, so there is no magic to find.
    set_image(std::vector<uint8_t>(kPartSize, 0xff));
    EXPECT_EQ(get("mac:").first, -1);
    EXPECT_TRUE(logged("[ZMPD]magic number is wrong."));
    EXPECT_EQ(image(), std::vector<uint8_t>(kPartSize, 0xff)) << "a read never changes the partition";
}

TEST_F(FacinfoTest, FirstWriteOnBlankFlashLaysDownASignedRecord)
{
    set_image(std::vector<uint8_t>(kPartSize, 0xff));
    ASSERT_EQ(put("mac:", "A0-B1-C2-D3-E4-F5"), 0);

    std::vector<uint8_t> img = image();
    ASSERT_EQ(img.size(), kPartSize);
    EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "M1CT");
    size_t len = get_be16(&img[4]);
    EXPECT_EQ(get_be16(&img[6]), 0x0001) << "rebuilt record";
    // These two are assertions because the code below indexes by len: the 24 bytes are the 8 of
    // header and the 16 of digest.
    ASSERT_GE(len, 2u);
    ASSERT_LE(len + 24, kPartSize);
    std::string text(reinterpret_cast<const char *>(&img[8]), len);
    EXPECT_EQ(text.back(), '\0');
    // Together with the check above, this shows that len counts exactly one terminator and that no
    // zero byte hides inside the text.
    EXPECT_EQ(strlen(text.c_str()), len - 1);

    // The digest is md5sum's over the text with its terminator.
    write("/tmp/facinfo_text.bin", text);
    std::string want = md5sum_file(path("/tmp/facinfo_text.bin"));
    ASSERT_EQ(want.size(), 32u) << "md5sum did not run";
    EXPECT_EQ(hex(&img[8 + len], 16), want);
    // The tail was 0xff before the write, so zeros here show that the whole partition was
    // rewritten and not just the record's own bytes.
    for (size_t i = 8 + len + 16; i < kPartSize; i++)
        ASSERT_EQ(img[i], 0) << "byte " << i;

    // Every field the text holds reads back, and the blank partition got
    // every default.
    JsoPtr obj(json_tokener_parse(text.c_str()));
    ASSERT_TRUE(obj && json_object_is_type(obj.get(), json_type_object));
    // The mac just written plus 13 defaults, one member for each table key.
    EXPECT_EQ(json_object_object_length(obj.get()), 14);
    json_object_object_foreach(obj.get(), key, val)
    {
        // A token is the key plus one closing character, hence the added colon.
        auto [rc, got] = get((std::string(key) + ":").c_str());
        EXPECT_EQ(rc, 0) << key;
        EXPECT_EQ(got, json_object_get_string(val)) << key;
    }
    EXPECT_EQ(get("mac:").second, "A0-B1-C2-D3-E4-F5");
    EXPECT_EQ(get("pin:").second, FACINFO_DEFAULT_PIN);
    EXPECT_EQ(get("devId:").second, FACINFO_DEFAULT_DEV_ID);
    EXPECT_EQ(get("hwVer:").second, "1.0");
    EXPECT_EQ(get("QRCode:").second, FACINFO_DEFAULT_QRCODE);
    EXPECT_EQ(get("region:").second, "EU");
    EXPECT_EQ(get("hwId:").second, hw_id_sample());
    EXPECT_EQ(get("devName:").second, "");
    EXPECT_EQ(get("lensName:").first, -1) << "never defaulted";
    EXPECT_TRUE(logged("[ZMPD]magic number invalid, change it"));
    // The flag has one bit for each known key found. It is 0 although mac was being written, so
    // the repair ran on the blank record before the new value went in.
    EXPECT_TRUE(logged("[ZMPD]write default info to flash, flag is 0"));
}

TEST_F(FacinfoTest, WriteOnPartitionNeverUsedCreatesIt)
{
    // No image yet: the device hands out erased flash.
    ASSERT_EQ(put("pin:", "12345670"), 0);
    EXPECT_EQ(get("pin:").second, "12345670");
    EXPECT_EQ(get("mac:").second, FACINFO_DEFAULT_MAC);
}

struct ValueCase {
    const char *name;
    const char *token;
    std::string value;
    // Passed to the store as it stands, so it may be shorter or longer than value.
    size_t len;
    std::string stored;
};

// Without this, GoogleTest would describe a failing case by dumping the struct's raw bytes.
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

class FacinfoValue : public FacinfoTest, public ::testing::WithParamInterface<ValueCase> {};

// The length is an upper limit: "123456789" with length 8 is stored as "12345678", while "cam one"
// with length 100 stops at its terminator. The certificate's 6144 bytes are the full length that
// the older layout gives that token, and they fit the 8192-byte buffer of get().
const ValueCase kValues[] = {
    {"mac_17_characters", "mac:", "AA-BB-CC-DD-EE-FF", 17, "AA-BB-CC-DD-EE-FF"},
    {"cut_at_length", "pin:", "123456789", 8, "12345678"},
    {"length_beyond_text", "devName:", "cam one", 100, "cam one"},
    {"empty_value", "testInfo:", "", 0, ""},
    {"json_special_characters", "hwIdDes:", "{\"a\":\"b\\c/d\"}\n\t", 64, "{\"a\":\"b\\c/d\"}\n\t"},
    {"certificate_size", "ffsDevCert:", std::string(6144, 'C'), 6144, std::string(6144, 'C')},
    {"key_outside_table", "lensName:", "tele", 4, "tele"},
    {"any_last_character_is_dropped", "region#", "US", 2, "US"},
};

TEST_P(FacinfoValue, RoundTrips)
{
    const ValueCase &c = GetParam();
    ASSERT_EQ(zmp_write_flash(c.value.c_str(), c.token, c.len), 0);
    auto [rc, got] = get(c.token);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, c.stored);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FacinfoValue, ::testing::ValuesIn(kValues),
                         [](const ::testing::TestParamInfo<ValueCase> &i) { return std::string(i.param.name); });

// A buffer of 6 bytes takes 5 characters and the terminator, so the value is cut to "AA-BB" and
// bytes 6 to 11 keep their '#'. A size of 0 leaves no room even for the terminator and is refused.
TEST_F(FacinfoTest, ReadNeverOverrunsTheBuffer)
{
    ASSERT_EQ(put("mac:", "AA-BB-CC-DD-EE-FF"), 0);
    char buf[12];
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(zmp_read_flash(buf, 6, "mac:"), 0);
    EXPECT_STREQ(buf, "AA-BB");
    for (size_t i = 6; i < sizeof buf; i++)
        EXPECT_EQ(buf[i], '#') << i;
    EXPECT_EQ(zmp_read_flash(buf, 0, "mac:"), -1);
}

TEST_F(FacinfoTest, DamagedDigestKeepsTheIdentity)
{
    const std::string cert(3000, 'K');
    const char *tokens[] = {"mac:", "devId:", "pin:", "ffsDevCert:", "hwId:"};
    const char *values[] = {"10-20-30-40-50-60", "1234567890ABCDEF1234567890ABCDEF12345678", "87654325", cert.c_str(),
                            "FEDCBA98765432100123456789ABCDEF"};
    // Parallel to tokens and values, without terminators.
    size_t lens[] = {17, 40, 8, cert.size(), 32};
    ASSERT_EQ(zmp_write_multi_info_flash(values, tokens, lens, 5), 0);

    // One bit of the stored digest goes bad.
    std::vector<uint8_t> img = image();
    size_t len = get_be16(&img[4]);
    // The digest starts right after the text, at 8 + len, so this flips a bit in its fourth byte
    // and leaves the text whole.
    img[8 + len + 3] ^= 0x10;
    set_image(img);

    EXPECT_EQ(get("mac:").first, -1) << "an unverified record is not read";
    EXPECT_TRUE(logged("[ZMPD]MD5 check failed."));

    // The next write keeps every value and signs the record again.
    logs.clear();
    ASSERT_EQ(put("hwVer:", "2.0"), 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(get(tokens[i]).second, values[i]) << tokens[i];
    EXPECT_EQ(get("hwVer:").second, "2.0");
    // The log was emptied before this write, so lines from the first write cannot upset these two
    // checks. A default here would mean that the camera had lost its identity.
    EXPECT_FALSE(logged("[ZMPD]no MAC in flash, use default"));
    EXPECT_FALSE(logged("[ZMPD]no device ID in flash, use default"));
    EXPECT_TRUE(logged("[ZMPD]MD5 check failed, stored values kept and signed again.", LOG_LEVEL_ERROR));
    img = image();
    // The digest functions take the record from its length field on, so the 4 bytes of magic are
    // skipped in both pointer and size.
    EXPECT_EQ(flash_check_md5(&img[4], img.size() - 4), 0);
}

TEST_F(FacinfoTest, DamagedTextThatStillParsesKeepsItsValues)
{
    ASSERT_EQ(put("devId:", "1234567890ABCDEF1234567890ABCDEF12345678"), 0);
    std::vector<uint8_t> img = image();
    // Built from a C string, so it ends at the text's terminator and the search cannot run into
    // the digest or the padding.
    std::string text(reinterpret_cast<char *>(&img[8]));
    size_t at = text.find("1234567890ABCDEF");
    ASSERT_NE(at, std::string::npos);
    img[8 + at] = '9';   // a flipped bit in the value itself
    set_image(img);
    ASSERT_EQ(put("pin:", "12345670"), 0);
    // '1' is 0x31 and '9' is 0x39, a difference of one bit. The JSON still parses, so the repair
    // cannot tell which value was hit; it keeps the text as found and signs it again.
    EXPECT_EQ(get("devId:").second, "9234567890ABCDEF1234567890ABCDEF12345678");
    EXPECT_EQ(get("pin:").second, "12345670");
}

TEST_F(FacinfoTest, CompleteRecordIsLeftAlone)
{
    std::vector<uint8_t> rec = make_record(complete_json(false));
    std::vector<uint8_t> before = rec;
    ASSERT_EQ(write_default_val(rec.data(), rec.size()), 0);
    EXPECT_EQ(rec, before);
    // 16383 is 2^14 - 1, the bits of all 14 table keys. ffspin is in this record too but adds no
    // bit.
    EXPECT_FALSE(logged("[ZMPD]write default info to flash, flag is 16383"));

    // With a lens name the mask is not the factory's one: rebuilt, nothing lost.
    rec = make_record(complete_json(true));
    ASSERT_EQ(write_default_val(rec.data(), rec.size()), 0);
    EXPECT_EQ(get_be16(&rec[6]), 0x0001);
    // lensName adds the next bit: 16383 + 16384 = 32767. That differs from the complete mask, so
    // the record is rebuilt although no table key is missing.
    EXPECT_TRUE(logged("[ZMPD]write default info to flash, flag is 32767"));
    char out[64];
    for (const char *k : kTableKeys) {
        ASSERT_EQ(facinfo_record_get(rec.data(), rec.size(), (std::string(k) + ":").c_str(), out, sizeof out), 0);
        EXPECT_EQ(std::string(out), std::string("v-") + k);
    }
}

TEST_F(FacinfoTest, RepairAddsMissingKeysInTableOrder)
{
    std::vector<uint8_t> rec = make_record("{\"devName\":\"porch\",\"ffspin\":\"123456789\",\"mac\":\"01-02-03-04-05-06\"}");
    ASSERT_EQ(write_default_val(rec.data(), rec.size()), 0);
    EXPECT_TRUE(logged("[ZMPD]hardware id or hardware id description is not written"));
    // 33 is 32 + 1, two bits for the two table keys present, devName and mac.
    EXPECT_TRUE(logged("[ZMPD]write default info to flash, flag is 33"));
    EXPECT_TRUE(logged("[ZMPD]default value written."));

    std::vector<std::string> missing;
    for (const LogLine &l : logs)
        if (l.text.rfind("[ZMPD]no ", 0) == 0)
            missing.push_back(l.text);
    // Twelve lines for the 14 table keys less mac and devName. The comparison covers their order
    // as well as their text.
    const std::vector<std::string> want = {
        "[ZMPD]no Pin in flash, use default",          "[ZMPD]no device ID in flash, use default",
        "[ZMPD]no flash signature in flash, use default", "[ZMPD]no hardware version in flash, use default",
        "[ZMPD]no QRCODE in flash, use default",       "[ZMPD]no testinfo in flash, use default",
        "[ZMPD]no FOCAL_LENGTH in flash",              "[ZMPD]no CODEC_TYPE in flash",
        "[ZMPD]no FLAG_OEM_ID in flash",               "[ZMPD]no FLAG_REGION in flash",
        "[ZMPD]no FLAG_HW_ID in flash",                "[ZMPD]no FLAG_HW_ID_DES in flash"};
    EXPECT_EQ(missing, want);

    char out[64];
    ASSERT_EQ(facinfo_record_get(rec.data(), rec.size(), "devName:", out, sizeof out), 0);
    EXPECT_STREQ(out, "porch");
    ASSERT_EQ(facinfo_record_get(rec.data(), rec.size(), "ffspin:", out, sizeof out), 0);
    EXPECT_STREQ(out, "123456789");
    ASSERT_EQ(facinfo_record_get(rec.data(), rec.size(), "mac:", out, sizeof out), 0);
    EXPECT_STREQ(out, "01-02-03-04-05-06");
    ASSERT_EQ(facinfo_record_get(rec.data(), rec.size(), "region:", out, sizeof out), 0);
    EXPECT_STREQ(out, "EU");
    // The members keep their order; the defaults follow in table order.
    std::string text(reinterpret_cast<char *>(&rec[8]));
    // Again a prefix test: the three old members come first as they were, and pin, the first
    // missing key, follows directly.
    EXPECT_EQ(text.rfind("{\"devName\":\"porch\",\"ffspin\":\"123456789\",\"mac\":\"01-02-03-04-05-06\",\"pin\":", 0), 0u)
        << text;
}

struct HwIdCase {
    const char *name;
    // When false, the file is removed and contents is not used.
    bool present;
    std::string contents;
    std::string want;
};

void PrintTo(const HwIdCase &c, std::ostream *os) { *os << c.name; }

class FacinfoHwId : public FacinfoTest, public ::testing::WithParamInterface<HwIdCase> {};

// Only one newline is dropped, so "AB\n\n" keeps its first. The case with a zero byte passes the
// length 5, as the literal alone would end at "AB". An empty file and a missing one give the same
// value and differ only in the log.
const HwIdCase kHwIds[] = {
    {"line", true, "ABCDEF\n", "ABCDEF"},
    {"no_newline", true, "ABCDEF", "ABCDEF"},
    {"only_last_newline_dropped", true, "AB\n\n", "AB\n"},
    {"kept_to_32", true, std::string(40, 'H') + "\n", std::string(32, 'H')},
    {"zero_byte_ends_it", true, std::string("AB\0CD", 5), "AB"},
    {"empty_file", true, "", ""},
    {"missing_file", false, "", ""},
};

TEST_P(FacinfoHwId, DefaultHardwareId)
{
    const HwIdCase &c = GetParam();
    // SetUp has put the sample there, so it goes first; otherwise the missing-file case would read
    // it.
    std::filesystem::remove(path("/etc/hw_id.bin"));
    if (c.present)
        write("/etc/hw_id.bin", c.contents);
    ASSERT_EQ(put("pin:", "12345670"), 0);
    EXPECT_EQ(get("hwId:").second, c.want);
    // Compares two truth values: the error must appear when the file is missing and must not
    // appear when it is there, even if empty.
    EXPECT_EQ(logged("[ZMPD]read hw_id.bin failed\n", LOG_LEVEL_ERROR), !c.present);
}

INSTANTIATE_TEST_SUITE_P(Table, FacinfoHwId, ::testing::ValuesIn(kHwIds),
                         [](const ::testing::TestParamInfo<HwIdCase> &i) { return std::string(i.param.name); });

// A record of the older firmware: tokens at fixed offsets after the header,
// signed like a JSON record.
std::vector<uint8_t> legacy_record()
{
    std::vector<uint8_t> rec(0x10000, 0);
    memcpy(rec.data(), "M1CT", 4);
    // Offsets count from byte 8, after the header. The token's own characters are stored first,
    // without a terminator, and the value follows at once. A failed assertion leaves only this
    // lambda, not the whole builder.
    auto place = [&rec](const char *token, const void *value, size_t n) {
        int off = qel_token_to_offset(token);
        ASSERT_GE(off, 0) << token;
        ASSERT_LE(n, (size_t)qel_token_to_length(token));
        memcpy(&rec[8 + (size_t)off], token, strlen(token));
        memcpy(&rec[8 + (size_t)off + strlen(token)], value, n);
    };
    // The older layout holds the MAC and the hardware id as raw bytes. Reading turns 6 bytes into
    // "00-1A-2B-3C-4D-5E" and 16 bytes into 32 upper-case digits.
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const uint8_t hwid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0xfe, 0xff};
    place("mac:", mac, 6);
    place("pin:", "12345670", 8);
    place("devId:", "ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD", 40);
    place("hwId:", hwid, 16);
    place("devName:", "porch cam", 9);
    place("region:", "US", 2);
    place("lensName:", "wide", 4);
    // Long enough to cover even the certificate's place, which ends at 1794 + 11 + 6144 = 7949.
    // The digest then lies at 8 + 9000 = 9008.
    const size_t len = 9000;
    put_be16(&rec[4], (uint16_t)len);
    // The length field must be set first, because update_md5 takes the extent of the text and the
    // place of the digest from it.
    EXPECT_EQ(update_md5(&rec[4], rec.size() - 4), 0);
    return rec;
}

struct LegacyCase {
    const char *token;
    int rc;
    // Empty where rc is -1, since get() returns no text on failure.
    std::string value;
};

TEST_F(FacinfoTest, OlderLayoutIsRead)
{
    set_image(legacy_record());
    const LegacyCase cases[] = {
        {"mac:", 0, "00-1A-2B-3C-4D-5E"},
        {"pin:", 0, "12345670"},
        {"devId:", 0, "ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD"},
        {"hwId:", 0, "0123456789ABCDEF000000000000FEFF"},
        {"devName:", 0, "porch cam"},
        {"region:", 0, "US"},
        {"lensName:", 0, "wide"},
        {"QRCode:", -1, ""},      // not in this record
        {"codecType:", -1, ""},   // the older layout has no place for it
    };
    for (const LegacyCase &c : cases) {
        auto [rc, got] = get(c.token);
        EXPECT_EQ(rc, c.rc) << c.token;
        EXPECT_EQ(got, c.value) << c.token;
    }
    // The two failures differ: QRCode has a place in the older layout but its token is not found
    // there, while codecType has no offset at all.
    EXPECT_TRUE(logged("[ZMPD]failed to find token QRCode: in flash.", LOG_LEVEL_ERROR));
    EXPECT_TRUE(logged("[ZMPD]failed to get offset.", LOG_LEVEL_ERROR));

    // Several keys at once read JSON only.
    char a[32] = {};
    char *outs[] = {a};
    size_t sizes[] = {sizeof a};
    const char *tokens[] = {"mac:"};
    EXPECT_EQ(zmp_read_multi_info_flash(outs, sizes, tokens, 1), -1);
}

// Writing one key converts the whole record: the values found at fixed offsets become JSON
// members, keys that were absent get defaults, and lensName is carried over although it has no
// default.
TEST_F(FacinfoTest, OlderLayoutKeepsItsValuesWhenRebuilt)
{
    set_image(legacy_record());
    ASSERT_EQ(put("hwVer:", "2.0"), 0);
    EXPECT_EQ(get("mac:").second, "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(get("pin:").second, "12345670");
    EXPECT_EQ(get("devId:").second, "ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD");
    EXPECT_EQ(get("hwId:").second, "0123456789ABCDEF000000000000FEFF");
    EXPECT_EQ(get("devName:").second, "porch cam");
    EXPECT_EQ(get("region:").second, "US");
    EXPECT_EQ(get("lensName:").second, "wide");
    EXPECT_EQ(get("hwVer:").second, "2.0");
    EXPECT_EQ(get("QRCode:").second, FACINFO_DEFAULT_QRCODE);
    EXPECT_TRUE(logged("[ZMPD]factory info json format failed"));
    std::vector<uint8_t> img = image();
    EXPECT_EQ(img[8], '{') << "now a JSON record";
}

struct BadRecord {
    const char *name;
    std::vector<uint8_t> bytes;
};

void PrintTo(const BadRecord &c, std::ostream *os) { *os << c.name; }

// Each at most kBadSize bytes; the full-sized ones are exactly that.
constexpr size_t kBadSize = 512;

std::vector<BadRecord> bad_records()
{
    std::vector<BadRecord> v;
    const std::string text = "{\"mac\":\"01-02-03-04-05-06\"}";   // L = 28
    // The text takes bytes 8 to 35 with its terminator and the digest bytes 36 to 51; the cuts and
    // changes below are counted from these.
    auto good = make_record(text, 0, kBadSize);
    v.push_back({"empty", {}});
    v.push_back({"magic_only", {'M', '1', 'C', 'T'}});
    v.push_back({"header_only", std::vector<uint8_t>(good.begin(), good.begin() + 8)});
    // Keeps 12 of the 28 text bytes; the next case keeps all of them and half of the digest.
    v.push_back({"cut_in_the_text", std::vector<uint8_t>(good.begin(), good.begin() + 20)});
    v.push_back({"cut_in_the_digest", std::vector<uint8_t>(good.begin(), good.begin() + 8 + 28 + 8)});
    auto r = good;
    put_be16(&r[4], 0);
    v.push_back({"length_zero", r});
    r = good;
    put_be16(&r[4], 0xffff);
    v.push_back({"length_beyond_partition", r});
    r = good;
    // Just past the limit: 8 + 489 + 16 = 513 bytes in a buffer of 512. A length of 488 would
    // still fit.
    put_be16(&r[4], kBadSize - 23);
    v.push_back({"length_one_too_many", r});
    r = good;
    r[0] = 'm';
    v.push_back({"wrong_magic", r});
    r = good;
    // The first digest byte; the text itself is intact.
    r[8 + 28] ^= 1;
    v.push_back({"wrong_digest", r});
    v.push_back({"not_an_object", make_record("[\"mac\",\"01-02\"]", 0, kBadSize)});
    v.push_back({"value_not_text", make_record("{\"mac\":5}", 0, kBadSize)});
    // The digest is right but the JSON is cut off. A search for the older token fails too, because
    // a quote stands between mac and the colon.
    v.push_back({"not_json_no_tokens", make_record("{\"mac\":\"01-02", 0, kBadSize)});
    // Signed, not JSON, and the older layout's MAC token too close to the end
    // for its six bytes.
    r = make_record(std::string(1, '\0'), 0, kBadSize);
    // The token takes bytes 506 to 509 and leaves 2 for a value of 6. The signed part ends at byte
    // 25, so the digest still holds and the record is refused for its content.
    memcpy(&r[kBadSize - 6], "mac:", 4);
    v.push_back({"mac_token_cut_by_end", r});
    v.push_back({"erased", std::vector<uint8_t>(kBadSize, 0xff)});
    v.push_back({"zeros", std::vector<uint8_t>(kBadSize, 0)});
    return v;
}

class FacinfoBadRecord : public FacinfoTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(FacinfoBadRecord, IsRefusedAndRepairable)
{
    const BadRecord &c = GetParam();
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(facinfo_record_get(c.bytes.data(), c.bytes.size(), "mac:", out, sizeof out), -1);

    // Whatever it held, the repair leaves a record that reads, or refuses a
    // buffer too small to hold one.
    std::vector<uint8_t> rec = c.bytes;
    // data() of an empty vector may or may not be null, so null is passed outright to make that
    // case the same everywhere.
    int rc = write_default_val(rec.empty() ? nullptr : rec.data(), rec.size());
    // The short records have 0 to 44 bytes. They are refused for their size, and the checks below
    // would index past their end.
    if (rec.size() < kBadSize) {
        EXPECT_EQ(rc, -1) << "no room for a record";
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(flash_check_md5(&rec[4], rec.size() - 4), 0);
    // No record in the table holds a region, so a successful read shows that the defaults were
    // added.
    EXPECT_EQ(facinfo_record_get(rec.data(), rec.size(), "region:", out, sizeof out), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FacinfoBadRecord, ::testing::ValuesIn(bad_records()),
                         [](const ::testing::TestParamInfo<BadRecord> &i) { return std::string(i.param.name); });

TEST_F(FacinfoTest, DamagedRecordInFlashIsReadAsAFailure)
{
    // Replaces the 64 KiB layout before the test's first flash call, so that the partition is
    // exactly as large as the records.
    write("/etc/flash_layout", "part 1 " + std::to_string(kBadSize) + "\n");
    for (const BadRecord &c : bad_records()) {
        // Short records are followed by erased bytes, since the partition always has its full
        // size.
        std::vector<uint8_t> img(kBadSize, 0xff);
        std::copy(c.bytes.begin(), c.bytes.end(), img.begin());
        set_image(img);
        EXPECT_EQ(get("mac:").first, -1) << c.name;
        // A failed read must not start a repair.
        EXPECT_EQ(image(), img) << c.name;
    }
}

TEST_F(FacinfoTest, MultiWriteIsAllOrNothing)
{
    set_image(std::vector<uint8_t>(kPartSize, 0xff));
    const char *tokens[] = {"mac:", "pin:", "devName:"};
    // The null stands in the middle, so a store that wrote entries one by one would already have
    // changed mac.
    const char *values[] = {"0A-0B-0C-0D-0E-0F", nullptr, "garage"};
    size_t lens[] = {17, 8, 6};
    EXPECT_EQ(zmp_write_multi_info_flash(values, tokens, lens, 3), -1);
    const char *bad_tokens[] = {"mac:", "", "devName:"};
    values[1] = "12345670";
    EXPECT_EQ(zmp_write_multi_info_flash(values, bad_tokens, lens, 3), -1);
    // Still erased throughout: the refused calls wrote neither the first value nor any defaults.
    EXPECT_EQ(image(), std::vector<uint8_t>(kPartSize, 0xff));

    ASSERT_EQ(zmp_write_multi_info_flash(values, tokens, lens, 3), 0);
    char a[32], b[32], c[32];
    char *outs[] = {a, b, c};
    size_t sizes[] = {sizeof a, sizeof b, sizeof c};
    ASSERT_EQ(zmp_read_multi_info_flash(outs, sizes, tokens, 3), 0);
    EXPECT_STREQ(a, "0A-0B-0C-0D-0E-0F");
    EXPECT_STREQ(b, "12345670");
    EXPECT_STREQ(c, "garage");

    const char *with_missing[] = {"pin:", "lensName:", "mac:"};
    // c still holds "garage" from the read above and must be emptied for the last check to mean
    // anything.
    memset(c, 0, sizeof c);
    EXPECT_EQ(zmp_read_multi_info_flash(outs, sizes, with_missing, 3), -1);
    // outs[0] now belongs to pin, so a changes from the MAC to the Pin before lensName fails.
    EXPECT_STREQ(a, "12345670") << "values read before the missing one stay";
    EXPECT_STREQ(c, "") << "nothing after it";
}

TEST_F(FacinfoTest, ValueTooLargeLeavesFlashUntouched)
{
    ASSERT_EQ(put("devName:", "porch"), 0);
    std::vector<uint8_t> before = image();
    // The value alone is as large as the partition, which leaves no room for the 24 bytes of
    // header and digest.
    EXPECT_EQ(put("ffsDevCert:", std::string(kPartSize, 'C')), -1);
    EXPECT_EQ(image(), before);
    EXPECT_EQ(get("devName:").second, "porch");
}

TEST_F(FacinfoTest, BadTokensAreRefused)
{
    set_image(std::vector<uint8_t>(kPartSize, 0xff));
    // 24 characters before the colon, one more than the longest key allowed. It is a named string
    // because the list below keeps only a pointer to its text.
    const std::string long_token = std::string(24, 'k') + ":";
    for (const char *t : {"", ":", long_token.c_str()})
        EXPECT_EQ(put(t, "x"), -1) << t;
    EXPECT_EQ(zmp_write_flash(nullptr, "mac:", 3), -1);
    EXPECT_EQ(zmp_write_flash("x", nullptr, 1), -1);
    // Refused calls do not lay down defaults on blank flash either.
    EXPECT_EQ(image(), std::vector<uint8_t>(kPartSize, 0xff));

    ASSERT_EQ(put(std::string(23, 'k').append(":").c_str(), "longest"), 0);
    EXPECT_EQ(get(std::string(23, 'k').append(":").c_str()).second, "longest");
    EXPECT_EQ(get(long_token.c_str()).first, -1);
    EXPECT_EQ(get(nullptr).first, -1);
    EXPECT_TRUE(logged("[ZMPD]pointer is null."));
}

TEST_F(FacinfoTest, NoFlashDevice)
{
    // Removed before the first flash call, so no partition size has been looked up yet in this
    // test.
    std::filesystem::remove(path("/etc/flash_layout"));
    EXPECT_EQ(put("mac:", "AA-BB-CC-DD-EE-FF"), -1);
    EXPECT_EQ(get("mac:").first, -1);
    EXPECT_TRUE(logged("[ZMPD]Get facinfo size error."));
}

TEST_F(FacinfoTest, DigestHelpersStayInsideTheRecord)
{
    uint8_t md5[16];
    ASSERT_EQ(facinfo_md5(md5, "abc", 3), 0);
    // The published MD5 test value for "abc".
    EXPECT_EQ(hex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(facinfo_md5(md5, "abc", 0), -1);
    EXPECT_EQ(facinfo_md5(nullptr, "abc", 3), -1);
    EXPECT_EQ(facinfo_md5(md5, nullptr, 3), -1);

    // Length field, format word, 4 text bytes, digest: 24 bytes.
    uint8_t rec[24] = {0, 4, 0, 0, 'a', 'b', 'c', 0};
    EXPECT_EQ(update_md5(rec, sizeof rec), 0);
    EXPECT_EQ(flash_check_md5(rec, sizeof rec), 0);
    // 4 bytes of fields, 4 of text and 16 of digest need all 24, so 23 is one short.
    EXPECT_EQ(update_md5(rec, sizeof rec - 1), -1) << "digest would not fit";
    EXPECT_EQ(flash_check_md5(rec, sizeof rec - 1), -1);
    // A length of zero is refused by both the check and the update, as there is not even a
    // terminator to sign.
    put_be16(rec, 0);
    EXPECT_EQ(flash_check_md5(rec, sizeof rec), -1);
    EXPECT_EQ(update_md5(rec, sizeof rec), -1);
    EXPECT_EQ(flash_check_md5(nullptr, 24), -1);
    EXPECT_EQ(update_md5(nullptr, 24), -1);
    EXPECT_TRUE(logged("[ZMPD]data length is 4"));

    EXPECT_EQ(qel_token_to_offset("ffsDevCert:"), 1794);
    EXPECT_EQ(qel_token_to_length("ffsDevCert:"), 6144);
    // The older layout's lookup wants the colon, unlike the JSON side, which drops the last
    // character whatever it is.
    EXPECT_EQ(qel_token_to_offset("mac"), -1);
    EXPECT_EQ(qel_token_to_length(nullptr), -1);
}

} // namespace
