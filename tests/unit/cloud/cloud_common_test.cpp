/*
 * Checks the helpers of the cloud code against tables of inputs and expected results: log lines,
 * JSON access, Base64, and the rules for account names and passwords. Each test builds its own
 * loggers, objects and buffers, so no state passes between them and their order is free. Two
 * variadic wrappers feed the log functions that take a va_list, and printed log text is caught
 * from standard output. The meaning of a result differs by function: decoding gives 1 for success,
 * while the account check gives 1 for a phone number and 0 for a mail address.
 */
#include "cloud/cloud_iot_common.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <string>

namespace {

// The string is built from the returned length and not up to the terminator, so a wrong length
// shows up as a mismatch in the comparison.
std::string fmt(int level, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    char out[512];
    int n = cloud_log_format(out, sizeof out, level, "CloudIot", "mqtt_client.cpp", "mqtt_connect", 42, f, ap);
    va_end(ap);
    return n < 0 ? std::string("<fail>") : std::string(out, (size_t)n);
}

// Passes on the logger's own result, which is 0 also for a message that the threshold held back.
int log_with(cloud_logger *l, int level, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    int r = cloud_logger_vlog(l, level, "CloudIot", "x.cpp", "fn", 1, f, ap);
    va_end(ap);
    return r;
}

TEST(CloudLog, PrefixCarriesTheColouredTagModuleFileLineAndFunction)
{
    struct {
        int level;
        const char *tag;
    } rows[] = {{0, "\033[42;37m[LOW]\033[0m"}, {1, "\033[44;37m[TRACE]\033[0m"},
                {2, "\033[45;37m[WARN]\033[0m"}, {3, "\033[41;37m[ERROR]\033[0m"}};
    for (auto &r : rows) {
        // The format ends in a newline but the expected text does not: the formatter strips it.
        // The printing side adds one itself, as the "warn\n" check in the next test shows.
        std::string s = fmt(r.level, "len:%d\n", 7);
        SCOPED_TRACE(s);
        // The time stamp with its brackets and space takes 22 characters. Stopping here on a
        // shorter string keeps substr(22) from throwing.
        ASSERT_GT(s.size(), 22u);
        // "[YYYY-MM-DD HH:MM:SS] "
        EXPECT_EQ(s[0], '[');
        EXPECT_EQ(s[5], '-');
        EXPECT_EQ(s[20], ']');
        EXPECT_EQ(s.substr(22), std::string(r.tag) + "[CloudIot]mqtt_client.cpp:42(mqtt_connect) - len:7");
    }
    EXPECT_EQ(fmt(4, "x"), "<fail>");
}

TEST(CloudLog, ThresholdFiltersAndLevelFourIsRefused)
{
    cloud_logger l = {CLOUD_LOG_DEFAULT_THRESHOLD};
    testing::internal::CaptureStdout();
    // A filtered message is no error and returns 0. Level 4 is not a message level, so it returns
    // -1 and prints nothing.
    EXPECT_EQ(log_with(&l, 0, "low"), 0);
    EXPECT_EQ(log_with(&l, 1, "trace"), 0);
    EXPECT_EQ(log_with(&l, 2, "warn"), 0);
    EXPECT_EQ(log_with(&l, 4, "four"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("low"), std::string::npos);
    EXPECT_EQ(out.find("trace"), std::string::npos);
    EXPECT_NE(out.find("warn\n"), std::string::npos);
    EXPECT_EQ(out.find("four"), std::string::npos);

    json_object *zero = json_tokener_parse("{\"level\":0}");
    ASSERT_EQ(cloud_logger_set_level(&l, zero), 0);
    testing::internal::CaptureStdout();
    log_with(&l, 0, "low");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("low"), std::string::npos);
    // Setting the level leaves ownership of the object with the caller, who releases it.
    json_object_put(zero);
}

TEST(CloudLog, SetLevelTable)
{
    struct {
        const char *json;
        int result;
        uint32_t threshold;
    } rows[] = {
        {"{\"level\":0}", 0, 0}, {"{\"level\":4}", 0, 4}, {"{\"level\":5}", -1, 1},
        {"{\"level\":-1}", -1, 1}, {"{}", -1, 1}, {"{\"level\":\"x\"}", -1, 1},
    };
    for (auto &r : rows) {
        cloud_logger l = {1};
        json_object *o = json_tokener_parse(r.json);
        EXPECT_EQ(cloud_logger_set_level(&l, o), r.result) << r.json;
        EXPECT_EQ(l.threshold, r.threshold) << r.json;
        json_object_put(o);
    }
    cloud_logger l = {1};
    EXPECT_EQ(cloud_logger_set_level(&l, nullptr), -1);
}

TEST(CloudJson, ParseTakesOneWholeValue)
{
    json_object *o = cloud_json_parse("{\"a\":12,\"b\":\"x\",\"arr\":[{\"n\":\"one\"},5]}");
    ASSERT_NE(o, nullptr);
    // A number is handed out as its text, so callers can read values of either kind in the same
    // way.
    EXPECT_STREQ(cloud_json_get_string(o, "a"), "12");
    EXPECT_STREQ(cloud_json_get_string(o, "b"), "x");
    EXPECT_EQ(cloud_json_get_string(o, "missing"), nullptr);
    // Borrowed from o without a new reference, so it is not freed on its own and is valid only as
    // long as o.
    json_object *arr = json_object_object_get(o, "arr");
    EXPECT_STREQ(cloud_json_array_get_string(arr, 0, "n"), "one");
    EXPECT_EQ(cloud_json_array_get_string(arr, 1, "n"), nullptr);   // not an object
    EXPECT_EQ(cloud_json_array_get_string(arr, 2, "n"), nullptr);   // out of range
    EXPECT_EQ(cloud_json_array_get_string(arr, -1, "n"), nullptr);
    EXPECT_EQ(cloud_json_array_get_string(o, 0, "n"), nullptr);     // not an array
    char *text = cloud_json_to_text(o);
    EXPECT_STREQ(text, "{\"a\":12,\"b\":\"x\",\"arr\":[{\"n\":\"one\"},5]}");
    // The text is a separate heap string that the caller frees, apart from the object.
    free(text);
    cloud_json_free(o);
    cloud_json_free(nullptr);

    testing::internal::CaptureStdout();
    // A complete value followed by more text is refused. A parser that stops after the first value
    // would accept it.
    EXPECT_EQ(cloud_json_parse("{\"a\":1} trailing"), nullptr);
    EXPECT_EQ(cloud_json_parse("{\"a\":"), nullptr);
    EXPECT_EQ(cloud_json_parse(nullptr), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Parse buf failed."), std::string::npos);
    EXPECT_NE(out.find("Buf is NULL!"), std::string::npos);
}

TEST(CloudBase64, EncodeAndDecodeTable)
{
    struct {
        const char *plain;
        const char *coded;
    } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (auto &r : rows) {
        char out[32];
        size_t n = strlen(r.plain);
        // The returned length leaves out the terminator: "foob" has 4 bytes and gives 8
        // characters, two of them padding.
        EXPECT_EQ(cloud_base64_encode((const uint8_t *)r.plain, n, out, sizeof out), (int)strlen(r.coded));
        EXPECT_STREQ(out, r.coded);
        uint8_t back[32];
        // Holds the room on entry and the number of decoded bytes on return, so it is set anew for
        // each row.
        size_t blen = sizeof back;
        EXPECT_EQ(cloud_base64_decode(r.coded, strlen(r.coded), back, &blen), 1) << r.coded;
        EXPECT_EQ(std::string((char *)back, blen), r.plain);
    }
}

TEST(CloudBase64, InvalidInputTable)
{
    struct {
        const char *coded;
        // Bytes of full quartets before the fault stay written and counted: "Zm9vY" leaves the 3
        // bytes of "Zm9v". Padding followed by more data counts nothing, although "Zg==" alone is
        // valid.
        size_t written;
    } rows[] = {
        {"Zm9", 0},          // first three characters of a quartet
        {"Zm9vY", 3},        // trailing partial quartet
        {"Zm=v", 0},         // padding inside a quartet
        {"Zg==Zm9v", 0},     // padding before the end
        {"Zm9v!m9v", 3},     // stops at the invalid character
        {"Z===", 0},
    };
    for (auto &r : rows) {
        uint8_t out[16];
        size_t n = sizeof out;
        EXPECT_EQ(cloud_base64_decode(r.coded, strlen(r.coded), out, &n), 0) << r.coded;
        EXPECT_EQ(n, r.written) << r.coded;
    }
    // The output room bounds the decoding.
    uint8_t small[2];
    size_t n = sizeof small;
    // Three bytes don't fit in two, so decoding reports failure but still fills and counts the
    // room it had.
    EXPECT_EQ(cloud_base64_decode("Zm9v", 4, small, &n), 0);
    EXPECT_EQ(n, 2u);
    // Encoding writes at most the room and terminates only with room left.
    char out[4];
    EXPECT_EQ(cloud_base64_encode((const uint8_t *)"foo", 3, out, sizeof out), 4);
    // The four characters fill the buffer and leave no terminator, so the length is given
    // explicitly.
    EXPECT_EQ(std::string(out, 4), "Zm9v");
}

TEST(CloudAccount, NameCheckTable)
{
    // A name of digits alone is taken as a phone number and must have 11; the empty string falls
    // under the same length error. Anything else has to pass as a mail address of at most 64
    // characters: 52 plus the 12 of "@example.com" just fits. Spaces are allowed there, but tabs
    // and bytes beyond ASCII are not.
    struct {
        std::string name;
        int result;
    } rows[] = {
        {"13800138000", 1},
        {"1380013800", CLOUD_ERR_ACCOUNT_PHONE_LEN},
        {"138001380001", CLOUD_ERR_ACCOUNT_PHONE_LEN},
        {"", CLOUD_ERR_ACCOUNT_PHONE_LEN},
        {"1380013800a", CLOUD_ERR_ACCOUNT},
        {"user@example.com", 0},
        {"first last@example.com", 0},
        {"a_-><.,[]{}?/+=|\\'\":;~!#$%()` &*^@x.y", 0},
        {"user@localhost", CLOUD_ERR_ACCOUNT},
        {"us\ter@example.com", CLOUD_ERR_ACCOUNT},
        {"caf\xc3\xa9@example.com", CLOUD_ERR_ACCOUNT},
        {"@example.com", 0},
        {std::string(52, 'a') + "@example.com", 0},         // 64 characters
        {std::string(53, 'a') + "@example.com", CLOUD_ERR_ACCOUNT},
    };
    for (auto &r : rows)
        EXPECT_EQ(cloud_account_name_check(r.name.c_str()), r.result) << r.name;
    EXPECT_EQ(cloud_account_name_check(nullptr), CLOUD_ERR_ACCOUNT);
}

TEST(CloudAccount, PasswordCheckTable)
{
    // The length runs from 6 to 32, with both edges tested from either side. Unlike in an account
    // name, a space is refused.
    struct {
        std::string pw;
        int result;
    } rows[] = {
        {"abc123", 0},
        {"abc12", CLOUD_ERR_PASSWORD},
        {std::string(32, 'x'), 0},
        {std::string(33, 'x'), CLOUD_ERR_PASSWORD},
        {"abc 123", CLOUD_ERR_PASSWORD},
        {"-><.,[]{}?/+=|\\'\":;~!#$%()`&@*^_", 0},
        {"pass\xc3\xa9word", CLOUD_ERR_PASSWORD},
        {"tab\tpassword", CLOUD_ERR_PASSWORD},
    };
    for (auto &r : rows)
        EXPECT_EQ(cloud_password_check(r.pw.c_str()), r.result) << r.pw;
    EXPECT_EQ(cloud_password_check(nullptr), CLOUD_ERR_PASSWORD);
}

} // namespace
