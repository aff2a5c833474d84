/*
 * Tests helpers around json-c objects: parsing with limits, typed getters, building, printing, and
 * percent-coding of strings. JsoPtr owns the objects a test parses or creates, while the getters
 * hand out pointers that are used without being freed. Failures come back as -1 or a null pointer.
 * The tables name the input being tried through SCOPED_TRACE, so a failing row can be found.
 */
#include "platform/jso.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

// Builds a text with the given number of containers inside each other. Two levels of '[' give
// [[1]] and two of '{' give {"k":{"k":1}}; an empty inner text gives [[]] and {"k":{}}.
std::string nested(int levels, char open, char close, const char *inner = "1")
{
    std::string s;
    // The innermost brace gets no key here, because the key is written together with the inner
    // value and must be left out when that is empty.
    for (int i = 0; i < levels; i++)
        s += open == '{' ? std::string(i + 1 < levels ? "{\"k\":" : "{") : std::string(1, open);
    if (open == '[' || *inner == '\0')
        s += inner;
    else
        s += std::string("\"k\":") + inner;
    for (int i = 0; i < levels; i++)
        s += close;
    return s;
}

TEST(Jso, IntegerGetters)
{
    struct Case {
        const char *value;   // JSON text of the member
        bool ok;
        int64_t expect;
    };
    // A string counts only if it is a decimal integer from end to end: a sign and leading zeros
    // are fine, but spaces, fractions and hex are not. A JSON number with a fraction part passes
    // only if it is whole, so 3.0 gives 3 and 3.5 fails. Values outside the int64_t range are
    // refused rather than clamped, starting at 9223372036854775808, one above the maximum.
    const Case cases[] = {
        {"300", true, 300},
        {"-5", true, -5},
        {"0", true, 0},
        {"\"300\"", true, 300},
        {"\"-5\"", true, -5},
        {"\"+7\"", true, 7},
        {"\"0\"", true, 0},
        {"\"007\"", true, 7},
        {"\"9223372036854775807\"", true, INT64_MAX},
        {"\"-9223372036854775808\"", true, INT64_MIN},
        {"9223372036854775807", true, INT64_MAX},
        {"3.0", true, 3},
        {"true", true, 1},
        {"false", true, 0},
        {"\"12abc\"", false, 0},
        {"\"abc\"", false, 0},
        {"\"\"", false, 0},
        {"\"-\"", false, 0},
        {"\" 1\"", false, 0},
        {"\"1 \"", false, 0},
        {"\"1.5\"", false, 0},
        {"\"0x10\"", false, 0},
        {"\"9223372036854775808\"", false, 0},
        {"\"-9223372036854775809\"", false, 0},
        {"\"99999999999999999999\"", false, 0},
        {"9223372036854775808", false, 0},
        {"18446744073709551615", false, 0},
        {"3.5", false, 0},
        {"1e300", false, 0},
        {"null", false, 0},
        {"{}", false, 0},
        {"[1]", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string text = std::string("{\"v\":") + c.value + "}";
        JsoPtr obj(jso_from_string(text.c_str()));
        ASSERT_TRUE(obj);
        // Starts away from 0, so the rows that expect 0 show that the getter really stored a
        // value.
        int64_t got = 12345;
        EXPECT_EQ(jso_obj_get_int(obj.get(), "v", &got), c.ok ? 0 : -1);
        if (c.ok) {
            EXPECT_EQ(got, c.expect);
        }
        // Fetching the member first and converting it afterwards must give the same verdict as the
        // one-step getter.
        EXPECT_EQ(jso_get_int(jso_get(obj.get(), "v"), &got), c.ok ? 0 : -1);
    }
    JsoPtr obj(jso_from_string("{\"v\":1}"));
    int64_t got;
    EXPECT_EQ(jso_obj_get_int(obj.get(), "missing", &got), -1);
    EXPECT_EQ(jso_obj_get_int(nullptr, "v", &got), -1);
    EXPECT_EQ(jso_obj_get_int(obj.get(), "v", nullptr), -1);
}

TEST(Jso, DoubleGetters)
{
    struct Case {
        const char *value;
        bool ok;
        double expect;
    };
    // Stricter than the integer getter about booleans: true is refused here but reads as 1 there.
    // The string "1e999" is too large for a double and is refused instead of becoming infinity.
    const Case cases[] = {
        {"1.5", true, 1.5},   {"-2", true, -2},       {"\"1.5\"", true, 1.5}, {"\"-2e3\"", true, -2000},
        {"\"10\"", true, 10}, {"\"inf\"", false, 0},  {"\"nan\"", false, 0},  {"\"0x10\"", false, 0},
        {"\"\"", false, 0},   {"\"1.5x\"", false, 0}, {"\"1e999\"", false, 0}, {"null", false, 0},
        {"true", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string text = std::string("{\"v\":") + c.value + "}";
        JsoPtr obj(jso_from_string(text.c_str()));
        ASSERT_TRUE(obj);
        double got = 0;
        EXPECT_EQ(jso_obj_get_double(obj.get(), "v", &got), c.ok ? 0 : -1);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(got, c.expect);
        }
    }
}

TEST(Jso, NestingDeeperThan32IsRefused)
{
    for (char open : {'[', '{'}) {
        char close = open == '[' ? ']' : '}';
        SCOPED_TRACE(std::string(1, open));
        // 32 levels is the deepest nesting accepted, for arrays and objects alike, and 33 is the
        // first refused.
        JsoPtr ok(jso_from_string(nested(32, open, close).c_str()));
        EXPECT_TRUE(ok);
        JsoPtr deep(jso_from_string(nested(33, open, close).c_str()));
        EXPECT_FALSE(deep);
        JsoPtr very_deep(jso_from_string(nested(5000, open, close).c_str()));
        EXPECT_FALSE(very_deep);
        // An empty innermost container counts as a level too, although it holds no value.
        JsoPtr empty_ok(jso_from_string(nested(32, open, close, "").c_str()));
        EXPECT_TRUE(empty_ok);
        JsoPtr empty_deep(jso_from_string(nested(33, open, close, "").c_str()));
        EXPECT_FALSE(empty_deep);
    }
    // Brackets inside strings are text, not nesting.
    std::string text = "[\"" + std::string(40, '[') + "\\\"" + std::string(40, '{') + "\"]";
    // The text holds 40 brackets, an escaped quote and 40 braces in one string. A depth check that
    // took the escaped quote for the end of the string would count the braces and refuse it.
    JsoPtr strings(jso_from_string(text.c_str()));
    EXPECT_TRUE(strings);
}

// One tokener serves every parse of a thread: whatever the text before it
// left behind (an error half-way, an unfinished value, a deep nesting, a
// large buffered string), the next text parses as it would on its own.
TEST(Jso, EachParseStartsAfresh)
{
    // Large enough to make the parser's buffer grow before the short texts that follow.
    const std::string big = "{\"s\":\"" + std::string(100000, 'x') + "\"}";
    struct Step {
        std::string text;
        bool ok;
        const char *member;   // its string value, when ok and it has one
        const char *value;
    };
    // Texts that fail in different ways alternate with good ones, so leftovers from a failure
    // would spoil the next parse.
    const Step steps[] = {
        {"{\"a\":\"one\"}", true, "a", "one"},
        {"{\"a\":\"unfinished", false, nullptr, nullptr},
        {"{\"b\":\"two\"}", true, "b", "two"},
        {"[[[[[[[[", false, nullptr, nullptr},
        {"{\"c\":[1,2,{\"d\":3}]}", true, nullptr, nullptr},
        {"{\"a\":1} trailing", false, nullptr, nullptr},
        {"{\"e\":\"three\"}", true, "e", "three"},
        {big, true, nullptr, nullptr},
        {"{\"f\":\"four\"}", true, "f", "four"},
        {"{\"g\":tru", false, nullptr, nullptr},
        {"12", true, nullptr, nullptr},
        {"{\"h\":\"five\"}  \r\n", true, "h", "five"},
    };
    // The second round also puts the first text after the last one, on a parser that has been
    // through every step.
    for (int round = 0; round < 2; round++) {
        for (const Step &st : steps) {
            SCOPED_TRACE(st.text.substr(0, 40));
            JsoPtr o(jso_from_string_len(st.text.data(), st.text.size()));
            EXPECT_EQ(o != nullptr, st.ok);
            if (o && st.member) {
                EXPECT_STREQ(jso_obj_get_string_origin(o.get(), st.member), st.value);
            }
        }
    }
}

TEST(Jso, ParserTable)
{
    struct Case {
        const char *text;
        bool ok;
    };
    // A bare number or string is a complete document, and white space around a value is allowed.
    // Empty or blank input and anything left over after the first value are refused.
    const Case cases[] = {
        {"{}", true},         {"[]", true},          {" {\"a\":1} \n", true}, {"123", true},
        {"\"s\"", true},      {"", false},           {"   ", false},          {"{", false},
        {"{\"a\":1} x", false}, {"{\"a\":1}{}", false}, {"[1,", false},       {"{\"a\"}", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JsoPtr o(jso_from_string(c.text));
        EXPECT_EQ(o != nullptr, c.ok);
    }
    EXPECT_EQ(jso_from_string(nullptr), nullptr);
}

TEST(Jso, ParseWithLength)
{
    const char buf[] = "{\"a\":1}XYZ";
    // Seven bytes cover exactly {"a":1}, so the XYZ behind them must not be looked at.
    JsoPtr part(jso_from_string_len(buf, 7));
    ASSERT_TRUE(part);
    // With all ten bytes given, the same XYZ becomes trailing text and the parse fails.
    JsoPtr whole(jso_from_string_len(buf, sizeof buf - 1));
    EXPECT_FALSE(whole);
    // A payload that carries its terminator.
    const char term[] = "{\"b\":2}";
    // sizeof includes the closing null byte, which is accepted at the end of the text and not
    // treated as leftover input.
    JsoPtr t(jso_from_string_len(term, sizeof term));
    ASSERT_TRUE(t);
    int64_t v = 0;
    EXPECT_EQ(jso_obj_get_int(t.get(), "b", &v), 0);
    EXPECT_EQ(v, 2);
    // A bare number ending at the length is complete.
    JsoPtr n(jso_from_string_len("42", 2));
    ASSERT_TRUE(n);
    EXPECT_EQ(jso_get_int(n.get(), &v), 0);
    EXPECT_EQ(v, 42);
}

TEST(Jso, ToStringIntoCallerBuffer)
{
    JsoPtr obj(jso_new_obj());
    ASSERT_EQ(jso_add_string(obj.get(), "path", "/etc/default"), 0);
    ASSERT_EQ(jso_add_int(obj.get(), "n", 5), 0);
    // The slashes are expected as they are, without the backslash that JSON also permits. The text
    // is 29 characters long, so the smallest buffer that fits is 30 bytes.
    const std::string expect = "{\"path\":\"/etc/default\",\"n\":5}";
    char buf[64];
    // The result is the text length without the terminator.
    EXPECT_EQ(jso_to_string(obj.get(), buf, sizeof buf), (int)expect.size());
    EXPECT_EQ(std::string(buf), expect);
    // Exactly text + terminator fits; one byte less does not.
    std::string exact(expect.size() + 1, 'x');
    EXPECT_EQ(jso_to_string(obj.get(), exact.data(), exact.size()), (int)expect.size());
    char small[64];
    EXPECT_EQ(jso_to_string(obj.get(), small, expect.size()), -1);
    EXPECT_EQ(jso_to_string(obj.get(), small, 1), -1);
    EXPECT_EQ(jso_to_string(obj.get(), nullptr, 64), -1);
    EXPECT_EQ(jso_to_string(obj.get(), small, 0), -1);
    // A null object is not an error here: it prints as the JSON value null, four characters long.
    EXPECT_EQ(jso_to_string(nullptr, small, sizeof small), 4);
    EXPECT_STREQ(small, "null");
    EXPECT_STREQ(jso_to_string_origin(obj.get()), expect.c_str());
}

TEST(Jso, MembersKeepInsertionOrderAndAddReplaces)
{
    JsoPtr obj(jso_new_obj());
    ASSERT_EQ(jso_add_string(obj.get(), "z", "1"), 0);
    ASSERT_EQ(jso_add_bool(obj.get(), "a", 1), 0);
    ASSERT_EQ(jso_add_double(obj.get(), "m", 0.5), 0);
    ASSERT_EQ(jso_add_string_from_int(obj.get(), "u8", 200), 0);
    // Replacing a member keeps its original place, so z stays first with its new value.
    ASSERT_EQ(jso_add_string(obj.get(), "z", "2"), 0);
    EXPECT_STREQ(jso_to_string_origin(obj.get()), "{\"z\":\"2\",\"a\":true,\"m\":0.5,\"u8\":\"200\"}");
    EXPECT_EQ(jso_obj_del(obj.get(), "a"), 0);
    // The member is already gone, which is reported as a failure.
    EXPECT_EQ(jso_obj_del(obj.get(), "a"), -1);
    EXPECT_STREQ(jso_obj_get_string_origin(obj.get(), "z"), "2");
    EXPECT_EQ(jso_obj_get_string_origin(obj.get(), "m"), nullptr);   // strings only
}

TEST(Jso, AddersRefuseNonObjects)
{
    JsoPtr arr(jso_new_array());
    EXPECT_EQ(jso_add_int(arr.get(), "k", 1), -1);
    EXPECT_EQ(jso_add_obj(arr.get(), "k", jso_new_obj()), -1);   // freed, not leaked
    EXPECT_EQ(jso_add_string(nullptr, "k", "v"), -1);
    JsoPtr obj(jso_new_obj());
    EXPECT_EQ(jso_add_string(obj.get(), "k", nullptr), -1);
    EXPECT_EQ(jso_add_int(obj.get(), nullptr, 1), -1);
    EXPECT_EQ(jso_array_add(obj.get(), jso_new_obj()), -1);
    // On success the array takes over the new value, so the test does not free it.
    ASSERT_EQ(jso_array_add(arr.get(), json_object_new_int(7)), 0);
    EXPECT_EQ(jso_array_length(arr.get()), 1u);
    // A value that is not an array has length 0 instead of an error code.
    EXPECT_EQ(jso_array_length(obj.get()), 0u);
    EXPECT_NE(jso_array_get_idx(arr.get(), 0), nullptr);
    EXPECT_EQ(jso_array_get_idx(arr.get(), 1), nullptr);
}

TEST(Jso, StringFromDouble)
{
    struct Case {
        double v;
        const char *text;
    };
    // The expected text is the shortest one that reads back as the same double: 0.1 needs one
    // digit, while 0.30000000000000004 needs seventeen.
    const Case cases[] = {{0.1, "0.1"}, {3.0, "3"}, {-2.5, "-2.5"}, {1e20, "1e+20"}, {0.30000000000000004, "0.30000000000000004"}};
    for (const Case &c : cases) {
        JsoPtr obj(jso_new_obj());
        ASSERT_EQ(jso_add_string_from_double(obj.get(), "d", c.v), 0);
        EXPECT_STREQ(jso_obj_get_string_origin(obj.get(), "d"), c.text);
        double back = 0;
        EXPECT_EQ(jso_obj_get_double(obj.get(), "d", &back), 0);
        // Compared exactly on purpose, since the round trip must not lose a single bit.
        EXPECT_EQ(back, c.v);
    }
}

TEST(Jso, UrlCodingRoundTrip)
{
    JsoPtr obj(jso_from_string("{\"name\":\"a b/c&d=e\",\"n\":5,\"sub\":{\"t\":\"caf\xc3\xa9\"},"
                               "\"list\":[\"x y\",1,[\"100%\"]]}"));
    ASSERT_TRUE(obj);
    // Works in place and goes down through nested objects and arrays, while numbers stay as they
    // are. A space becomes %20, and the two UTF-8 bytes of the accented letter are coded
    // separately as %C3%A9.
    ASSERT_EQ(jso_obj_url_coding(obj.get()), 0);
    EXPECT_STREQ(jso_to_string_origin(obj.get()),
                 "{\"name\":\"a%20b%2Fc%26d%3De\",\"n\":5,\"sub\":{\"t\":\"caf%C3%A9\"},"
                 "\"list\":[\"x%20y\",1,[\"100%25\"]]}");
    ASSERT_EQ(jso_obj_url_decoding(obj.get()), 0);
    EXPECT_STREQ(jso_obj_get_string_origin(obj.get(), "name"), "a b/c&d=e");
    EXPECT_STREQ(jso_obj_get_string_origin(jso_get(obj.get(), "sub"), "t"), "caf\xc3\xa9");

    // A literal plus must be coded as %2B and come back as a plus, not as a space.
    JsoPtr arr(jso_from_string("[\"a b\",{\"k\":\"1+1\"}]"));
    ASSERT_EQ(jso_array_url_coding(arr.get()), 0);
    EXPECT_STREQ(jso_to_string_origin(arr.get()), "[\"a%20b\",{\"k\":\"1%2B1\"}]");
    ASSERT_EQ(jso_array_url_decoding(arr.get()), 0);
    EXPECT_STREQ(jso_to_string_origin(arr.get()), "[\"a b\",{\"k\":\"1+1\"}]");

    // Each function accepts just its own kind of container at the top level, although both descend
    // into either kind below it.
    EXPECT_EQ(jso_array_url_coding(obj.get()), -1);
    EXPECT_EQ(jso_obj_url_coding(arr.get()), -1);
    // zz are not hex digits, so the escape cannot be decoded and the call fails.
    JsoPtr bad(jso_from_string("[\"%zz\"]"));
    EXPECT_EQ(jso_array_url_decoding(bad.get()), -1);
}

TEST(Jso, TransferToArray)
{
    JsoPtr obj(jso_from_string("{\"r_1\":{\"x\":\"1\"},\"r_2\":{\"x\":\"2\"}}"));
    // Each member becomes an object of its own with that one key, in the order of the source.
    JsoPtr arr(jso_transfer_to_array(obj.get()));
    ASSERT_TRUE(arr);
    EXPECT_STREQ(jso_to_string_origin(arr.get()), "[{\"r_1\":{\"x\":\"1\"}},{\"r_2\":{\"x\":\"2\"}}]");
    obj.reset();   // the values are shared, not borrowed
    EXPECT_STREQ(jso_to_string_origin(arr.get()), "[{\"r_1\":{\"x\":\"1\"}},{\"r_2\":{\"x\":\"2\"}}]");
    EXPECT_EQ(jso_transfer_to_array(arr.get()), nullptr);
}

TEST(Jso, FromFile)
{
    char path[] = "/tmp/orva-jso-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "{\"a\": \"300\"}\n";
    // Writes the text without its null byte, so the file ends in a newline as text files usually
    // do.
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    close(fd);
    JsoPtr obj(jso_from_file(path));
    // Removed before the assertion so that a failed parse leaves no file behind; the later read of
    // the same path then tests a missing file.
    unlink(path);
    ASSERT_TRUE(obj);
    int64_t v = 0;
    EXPECT_EQ(jso_obj_get_int(obj.get(), "a", &v), 0);
    EXPECT_EQ(v, 300);
    EXPECT_EQ(jso_from_file(path), nullptr);
    EXPECT_EQ(jso_from_file(nullptr), nullptr);
}

} // namespace
