// The ONVIF module's shared utilities and the discovery scope rule, without
// a data store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "onvif/onvif.h"

namespace {

// Each row is handed both to the function under test and to timegm, the C library's UTC
// conversion, so the expected seconds need not be worked out by hand. The rows are chosen where
// calendar arithmetic goes wrong: 2000-02-29 exists because 2000 divides by 400, 2100 has no leap
// day, and 2038-01-19 03:14:08 is 2147483648, one more than a signed 32-bit count holds.
TEST(OnvifUtil, MktimeUtcAgreesWithTimegm)
{
    const int cases[][6] = {{1970, 1, 1, 0, 0, 0},     {1999, 12, 31, 15, 59, 59}, {2000, 2, 29, 12, 0, 0},
                            {2024, 1, 31, 23, 59, 59}, {2024, 3, 1, 0, 0, 0},      {2100, 2, 28, 6, 30, 1},
                            {2038, 1, 19, 3, 14, 8}};
    for (const auto &c : cases) {
        struct tm t = {};
        // struct tm counts years from 1900 and months from 0, while onvif_mktime_utc takes them as
        // written, so January 2024 becomes tm_year 124 and tm_mon 0 here.
        t.tm_year = c[0] - 1900, t.tm_mon = c[1] - 1, t.tm_mday = c[2];
        t.tm_hour = c[3], t.tm_min = c[4], t.tm_sec = c[5];
        EXPECT_EQ(onvif_mktime_utc(c[0], c[1], c[2], c[3], c[4], c[5]), static_cast<int64_t>(timegm(&t)))
            << c[0] << "-" << c[1] << "-" << c[2];
    }
    // The limit the clock setter refuses at and below.
    EXPECT_EQ(onvif_mktime_utc(1999, 12, 31, 15, 59, 59), 946655999);
}

TEST(OnvifUtil, Base64RoundTripAndRefusals)
{
    // The lengths 0 to 4 cover no padding, one pad and two pads. The last input needs its explicit
    // length of 3, because it starts with a NUL that would otherwise end the string at once.
    const std::string inputs[] = {"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)};
    for (const std::string &in : inputs) {
        char *enc = nullptr;
        int n = onvif_base64_encode_alloc(in.data(), in.size(), &enc);
        ASSERT_NE(enc, nullptr);
        // Each started group of 3 bytes becomes 4 characters: "" gives 0, "f" gives 4 * (3 / 3) =
        // 4, and "foob" gives 4 * (6 / 3) = 8.
        EXPECT_EQ(n, static_cast<int>(4 * ((in.size() + 2) / 3)));
        unsigned char *dec = nullptr;
        size_t dn = 0;
        // The decoder returns 1 for success and 0 for a refusal, unlike the 0 and -1 used by the
        // endpoint and list calls below.
        ASSERT_EQ(onvif_base64_decode_alloc(enc, std::strlen(enc), &dec, &dn), 1) << enc;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), dn), in);
        std::free(enc);
        std::free(dec);
    }
    // In order: a length that is no multiple of 4, data after a pad, three pads (6 bits make no
    // byte), a character outside the alphabet, and a pad at the start.
    for (const char *bad : {"abc", "ab=c", "a===", "ab!d", "=abc"}) {
        unsigned char *dec = nullptr;
        size_t dn = 0;
        EXPECT_EQ(onvif_base64_decode_alloc(bad, std::strlen(bad), &dec, &dn), 0) << bad;
        EXPECT_EQ(dec, nullptr);
    }
}

TEST(OnvifUtil, ParseEndpoint)
{
    // The same endpoint is reused without being cleared, so the second parse must itself write
    // port 80 and path "/" over the 8080 and "/events/sub?x=1" left by the first.
    onvif_endpoint e;
    ASSERT_EQ(onvif_parse_endpoint("http://10.0.0.5:8080/events/sub?x=1", &e), 0);
    EXPECT_STREQ(e.host, "10.0.0.5");
    EXPECT_EQ(e.port, 8080);
    EXPECT_STREQ(e.path, "/events/sub?x=1");
    ASSERT_EQ(onvif_parse_endpoint("host.example", &e), 0);
    EXPECT_STREQ(e.host, "host.example");
    EXPECT_EQ(e.port, 80);
    EXPECT_STREQ(e.path, "/");
    // Port 0 and ports above 65535 are refused, not wrapped, and a 200-character host is refused,
    // not cut short.
    EXPECT_EQ(onvif_parse_endpoint("http://h:0/", &e), -1);
    EXPECT_EQ(onvif_parse_endpoint("http://h:99999/", &e), -1);
    EXPECT_EQ(onvif_parse_endpoint((std::string("http://") + std::string(200, 'a')).c_str(), &e), -1);
}

TEST(OnvifUtil, ListsAndRegisteredPointers)
{
    onvif_list *l = nullptr;
    for (const char *t : {"a", "b", "c"})
        ASSERT_EQ(onvif_list_push(&l, strdup(t)), 0);
    EXPECT_EQ(onvif_list_count(l), 3);
    auto cmp = [](const void *a, const void *b) { return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); };
    // Removal unlinks the node and hands it over: the caller then frees the data and the node
    // separately. A miss returns null and leaves the count alone.
    onvif_list *n = onvif_list_remove(&l, "b", cmp);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(static_cast<char *>(n->data), "b");
    std::free(n->data);
    std::free(n);
    EXPECT_EQ(onvif_list_remove(&l, "zz", cmp), nullptr);
    EXPECT_EQ(onvif_list_count(l), 2);
    onvif_list_free(&l, nullptr);
    EXPECT_EQ(l, nullptr);

    void *table[2] = {};
    // Each allocation takes a slot of the table, so the third call finds none of the two left and
    // returns null. Freeing through the table also nulls the slots.
    EXPECT_NE(malloc_and_register(8, table, 2), nullptr);
    EXPECT_NE(malloc_and_register(8, table, 2), nullptr);
    EXPECT_EQ(malloc_and_register(8, table, 2), nullptr);   // full: nothing leaks
    onvif_free_registered(table, 2);
    EXPECT_EQ(table[0], nullptr);
    EXPECT_EQ(table[1], nullptr);
}

TEST(OnvifDiscovery, ScopePrefixEndsAtASlashOrTheEnd)
{
    // A probe matches when it is a prefix that stops at a segment boundary. "/ty" is a prefix of
    // "/type" as text but stops inside the segment, so it fails. The last row must run before the
    // push below, which makes that same scope match.
    const struct {
        const char *probe;
        int match;
    } cases[] = {
        {"onvif://www.onvif.org/type", 1},
        {"onvif://www.onvif.org/type/NetworkVideoTransmitter", 1},
        {"onvif://www.onvif.org/ty", 0},
        {"onvif://www.onvif.org/type/Network", 0},
        {"onvif://www.onvif.org", 1},
        {"onvif://www.onvif.org/Profile/Streaming", 1},
        {"onvif://www.onvif.org/profile", 0},   // case counts
        {"onvif://www.onvif.org/location/desk", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(onvif_scope_matches(c.probe), c.match) << c.probe;
    // A scope a client added matches the same way.
    char *mine = static_cast<char *>(std::calloc(1, ONVIF_SCOPE_SIZE));
    std::strcpy(mine, "onvif://www.onvif.org/location/desk");
    ASSERT_EQ(onvif_list_push(&onvif_config_scope_list, mine), 0);
    EXPECT_EQ(onvif_scope_matches("onvif://www.onvif.org/location/desk"), 1);
    EXPECT_EQ(onvif_scope_matches("onvif://www.onvif.org/location"), 1);
    // The scope list is global, so it is emptied here to keep the added scope out of other tests.
    onvif_list_free(&onvif_config_scope_list, nullptr);
}

} // namespace

// Unicast Probes: a MessageID answered in the last 10 s is a repeat, and
// one source gets a few answers a second; multicast ones are all answered.
TEST(OnvifUtil, UnicastProbesDropRepeatsAndKeepToTheirSourcesRate)
{
    onvif_probe_admit_reset();
    const uint32_t a = 0x0a4d0032, b = 0x0a4d0033;
    uint64_t t = 1000000;
    // The rows share one history, so their order matters. Source a is answered by unicast at 0, 40
    // and 50 ms, and the fourth try at 60 is refused. By 400 ms one more answer is allowed, and at
    // 410 none. The repeat at 10 and the multicast at 30 use up none of this, or uuid:3 would be
    // refused.
    const struct {
        const char *what;
        const char *id;
        uint32_t src;
        int unicast;
        uint64_t at;   // ms after t
        int answered;
    } steps[] = {
        {"first", "uuid:1", a, 1, 0, 1},
        {"repeat", "uuid:1", a, 1, 10, 0},
        {"repeat from another source", "uuid:1", b, 1, 20, 0},
        {"multicast repeat", "uuid:1", a, 0, 30, 1},
        {"fresh", "uuid:2", a, 1, 40, 1},
        {"fresh", "uuid:3", a, 1, 50, 1},
        {"over the rate", "uuid:4", a, 1, 60, 0},
        {"multicast over the rate", "uuid:5", a, 0, 70, 1},
        {"another source", "uuid:6", b, 1, 80, 1},
        {"a third of a second later", "uuid:7", a, 1, 400, 1},
        {"then over again", "uuid:8", a, 1, 410, 0},
        {"no MessageID", "", b, 1, 420, 1},
        {"repeat within 10 s", "uuid:1", b, 1, 9990, 0},
        {"10 s after its answer", "uuid:1", b, 1, 10000, 1},
    };
    // uuid:1 is answered again exactly 10000 ms after its first unicast answer. Neither the
    // multicast answer at 30 ms nor the refused repeat at 9990 ms restarts that period.
    for (const auto &s : steps)
        EXPECT_EQ(onvif_probe_admit(s.id, s.src, s.unicast, t + s.at), s.answered) << s.what << " " << s.id;
    // Many sources and many MessageIDs stay within their tables.
    for (uint32_t i = 0; i < 1000; i++)
        onvif_probe_admit(("uuid:x" + std::to_string(i)).c_str(), 0x0a000000 + i, 1, t + 20000 + i);
    // 0x0a0003e7 is the loop's last source (999 is 0x3e7), answered 1 ms earlier at t + 20999. The
    // newest MessageID is therefore still remembered after a thousand others have gone through.
    EXPECT_EQ(onvif_probe_admit("uuid:x999", 0x0a0003e7, 1, t + 21000), 0);
    onvif_probe_admit_reset();
}
