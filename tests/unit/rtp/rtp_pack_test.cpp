// The packetiser against hand-built units: packet sizes and fragmentation
// units, marker and start flags, timestamps, parameter sets, G.711.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "streaming/rtp/rtp_pack.h"
#include "tests/unit/rtp/rtp_test_util.h"
#include "tests/unit/rtp/rtsp_store_fixture.h"

namespace {

// Feeds units with known NAL sizes and types, or G.711 frames, to the packetiser and compares the
// packets it builds with expected lengths, flags and bytes. A test prepares a unit with
// rtp_pack_prepare_unit(), which yields a package, and then calls rtp_pack_next() while it returns
// -2; the helpers copy each packet out, so the checks run after the package has moved on. Packages
// are kept per stream and codec and remember the unit they hold, so several tests release them
// between cases, and the fixture releases them after each test. The two reassemble functions undo
// the fragmentation to show that no byte is lost.
struct Pkt {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
    uint32_t may_start = 0;
    int rc = 0;
    uint8_t marker() const { return header[1] >> 7; }
    uint8_t pt() const { return header[1] & 0x7F; }
    uint16_t seq() const { return get_be16(&header[2]); }
    uint32_t ts() const { return get_be32(&header[4]); }
    uint32_t ssrc() const { return get_be32(&header[8]); }
    size_t total() const { return header.size() + payload.size(); }
};

// The hook gets no user pointer, so the texts are gathered in a global that SetUp() empties.
std::vector<std::string> g_logs;
void log_hook(int, int, int, const char *, const char *text)
{
    g_logs.emplace_back(text);
}

class PackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_logs.clear();
        msg_set_log_hook(log_hook);
        msg_set_debug_level(1, 4);
    }
    void TearDown() override
    {
        msg_set_log_hook(nullptr);
        // Drops the packages with their sequence numbers and queues, and puts back the audio
        // configuration, so a test does not depend on the one before it.
        rtp_pack_release_all();
        rtp_pack_set_audio_config(16000, RTP_CODEC_G711A);
    }

    // Prepares the unit and takes every packet it gives; the call that built
    // nothing (null header) ends the list without being listed.
    std::vector<Pkt> pack_all(int stream, const TestUnit &u, uint32_t codec, int audio, int *last_rc = nullptr,
                              size_t max = 100000)
    {
        std::vector<Pkt> out;
        RtpPackage *pkg = nullptr;
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
        // form; the null check below does the stopping.
        EXPECT_EQ(rtp_pack_prepare_unit(&pkg, stream, &u.desc, codec, audio), 0);
        if (!pkg)
            return out;
        return take(pkg, last_rc, max);
    }

    // Takes packets until the unit ends, a call builds nothing, or max is reached. A small max
    // leaves the rest of the queue in the package for a later call.
    std::vector<Pkt> take(RtpPackage *pkg, int *last_rc = nullptr, size_t max = 100000)
    {
        std::vector<Pkt> out;
        for (size_t i = 0; i < max; i++) {
            RtpPacket *p = nullptr;
            int rc = rtp_pack_next(pkg, &p);
            // Stored before the header is looked at, so the caller also sees the result of a call
            // that built nothing.
            if (last_rc)
                *last_rc = rc;
            if (!p || !p->header)
                break;
            Pkt k;
            k.header.assign(p->header, p->header + p->header_len);
            k.payload.assign(p->payload, p->payload + p->payload_len);
            k.may_start = p->may_start;
            k.rc = rc;
            out.push_back(std::move(k));
            // -2 announces more packets; the packet that ends a unit comes with 0 and is listed
            // before the loop stops.
            if (rc != -2)
                break;
        }
        return out;
    }

    bool logged(const std::string &needle) const
    {
        for (auto &l : g_logs)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// Rebuilds a NAL unit (without start code) from its packets.
std::vector<uint8_t> reassemble_h264(const std::vector<Pkt> &pk)
{
    // A bare 12-byte RTP header means the payload is the whole NAL unit. The list must not be
    // empty, as its first packet is read without a check.
    if (pk.size() == 1 && pk[0].header.size() == RTP_HEADER_LEN)
        return pk[0].payload;
    std::vector<uint8_t> nal;
    uint8_t ind = pk[0].header[12], fu = pk[0].header[13];
    // Fragments leave out the NAL header byte, so it is rebuilt from the top three bits of the
    // indicator and the type in the FU header: indicator 0x7C and FU header 0x85 give 0x60 | 5 =
    // 0x65.
    nal.push_back((uint8_t)((ind & 0xE0) | (fu & 0x1F)));
    for (auto &p : pk)
        nal.insert(nal.end(), p.payload.begin(), p.payload.end());
    return nal;
}

std::vector<uint8_t> reassemble_h265(const std::vector<Pkt> &pk)
{
    if (pk.size() == 1 && pk[0].header.size() == RTP_HEADER_LEN)
        return pk[0].payload;
    std::vector<uint8_t> nal;
    uint16_t ph = get_be16(&pk[0].header[12]);
    uint8_t fu = pk[0].header[14];
    // The H.265 header has two bytes with the type in bits 9 to 14. Payload header 0x6201 and FU
    // header 0x93 give 0x0001 | (19 << 9) = 0x2601, the bytes 26 01.
    uint16_t hdr = (uint16_t)((ph & 0x81FF) | ((fu & 0x3F) << 9));
    nal.push_back((uint8_t)(hdr >> 8));
    nal.push_back((uint8_t)hdr);
    for (auto &p : pk)
        nal.insert(nal.end(), p.payload.begin(), p.payload.end());
    return nal;
}

struct SizeCase {
    uint32_t total;                   // NAL length with its 4-byte start code
    std::vector<uint32_t> payloads;   // payload length of each packet
    uint32_t header_len;
};

TEST_F(PackTest, H264NalSizesGiveSinglePacketsOrFuA)
{
    // A packet holds at most 1436 bytes here: 12 + 1424 for a whole NAL, 14 + 1422 for a fragment.
    // 1429 less the start code is 1425; without the header byte 1424 remain, split as 1422 + 2.
    // 2849 fills two fragments exactly, and one byte more needs a third.
    const SizeCase cases[] = {
        {1428, {1424}, 12},
        {1429, {1422, 2}, 14},
        {5, {1}, 12},
        {1427, {1423}, 12},
        {2849, {1422, 1422}, 14},
        {2850, {1422, 1422, 1}, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("NAL of " + std::to_string(c.total) + " bytes");
        auto nal = h264_nal(0x65, c.total);
        TestUnit u = make_unit(nal, 40000, 0, 1);
        auto pk = pack_all(0, u, RTP_CODEC_H264, 0);
        ASSERT_EQ(pk.size(), c.payloads.size());
        for (size_t i = 0; i < pk.size(); i++) {
            EXPECT_EQ(pk[i].header.size(), c.header_len);
            EXPECT_EQ(pk[i].payload.size(), c.payloads[i]);
            EXPECT_LE(pk[i].total(), (size_t)RTP_MAX_PACKET_LEN);
            // Version 2 with no padding, no extension and no contributing sources.
            EXPECT_EQ(pk[i].header[0], 0x80);
            EXPECT_EQ(pk[i].pt(), 96);
            EXPECT_EQ(pk[i].marker(), i + 1 == pk.size() ? 1 : 0);
            EXPECT_EQ(pk[i].rc, i + 1 == pk.size() ? 0 : -2);
            if (c.header_len == 14) {
                // Keeps the forbidden bit and the reference bits of 0x65 and puts type 28, FU-A,
                // in place of the NAL type: 0x60 | 28 = 0x7C.
                EXPECT_EQ(pk[i].header[12], (0x65 & 0xE0) | 28) << "FU indicator";
                uint8_t fu = pk[i].header[13];
                EXPECT_EQ(fu & 0x1F, 5);
                EXPECT_EQ((fu >> 7) & 1, i == 0 ? 1 : 0) << "start bit";
                EXPECT_EQ((fu >> 6) & 1, i + 1 == pk.size() ? 1 : 0) << "end bit";
            }
        }
        if (c.total == 1428) {
            EXPECT_EQ(pk[0].total(), 1436u);
        }
        // The first four bytes are the start code, which is not sent.
        EXPECT_EQ(reassemble_h264(pk), std::vector<uint8_t>(nal.begin() + 4, nal.end()));
    }
}

TEST_F(PackTest, H265NalSizesGiveSinglePacketsOrFragmentationUnits)
{
    // A fragment header is one byte longer than in H.264, so 1421 bytes fit. Two header bytes are
    // left out of the fragments: 1429 - 4 - 2 = 1423 = 1421 + 2, and 2848 - 4 - 2 = 2842 fills two
    // exactly.
    const SizeCase cases[] = {
        {1428, {1424}, 12},
        {1429, {1421, 2}, 15},
        {2848, {1421, 1421}, 15},
        {2849, {1421, 1421, 1}, 15},
    };
    const uint8_t headers[][2] = {{0x26, 0x01}, {0x02, 0x01}};   // IDR_W_RADL, TRAIL_R
    for (const auto &h : headers) {
        for (const auto &c : cases) {
            SCOPED_TRACE("NAL of " + std::to_string(c.total) + " bytes, type " + std::to_string((h[0] >> 1) & 63));
            auto nal = h265_nal(h[0], h[1], c.total);
            TestUnit u = make_unit(nal, 40000, 0, 1);
            auto pk = pack_all(0, u, RTP_CODEC_H265, 0);
            ASSERT_EQ(pk.size(), c.payloads.size());
            for (size_t i = 0; i < pk.size(); i++) {
                EXPECT_EQ(pk[i].header.size(), c.header_len);
                EXPECT_EQ(pk[i].payload.size(), c.payloads[i]);
                EXPECT_LE(pk[i].total(), (size_t)RTP_MAX_PACKET_LEN);
                EXPECT_EQ(pk[i].marker(), i + 1 == pk.size() ? 1 : 0);
                if (c.header_len == 15) {
                    uint16_t ph = get_be16(&pk[i].header[12]);
                    EXPECT_EQ((ph >> 9) & 0x3F, 49) << "payload header type";
                    // 0x81FF masks out the six type bits, the only part of the payload header that
                    // may differ from the NAL's own header.
                    EXPECT_EQ(ph & 0x81FF, ((h[0] << 8) | h[1]) & 0x81FF) << "F, layer and temporal id kept";
                    uint8_t fu = pk[i].header[14];
                    EXPECT_EQ(fu & 0x3F, (h[0] >> 1) & 0x3F);
                    EXPECT_EQ((fu >> 7) & 1, i == 0 ? 1 : 0);
                    EXPECT_EQ((fu >> 6) & 1, i + 1 == pk.size() ? 1 : 0);
                }
            }
            if (c.total == 1428) {
                EXPECT_EQ(pk[0].total(), 1436u);
            }
            EXPECT_EQ(reassemble_h265(pk), std::vector<uint8_t>(nal.begin() + 4, nal.end()));
        }
    }
}

// Expected flags of one packet: the RTP marker bit, and whether the packetiser says an endpoint
// may begin with this packet.
struct FlagRow {
    uint8_t marker;
    uint32_t may_start;
};

// The fatal assertion on the count leaves only this helper, which keeps the loop from indexing
// past either list.
void expect_flags(const std::vector<Pkt> &pk, const std::vector<FlagRow> &want)
{
    ASSERT_EQ(pk.size(), want.size());
    for (size_t i = 0; i < pk.size(); i++) {
        EXPECT_EQ(pk[i].marker(), want[i].marker) << "packet " << i;
        EXPECT_EQ(pk[i].may_start, want[i].may_start) << "packet " << i;
    }
}

TEST_F(PackTest, H264MarkerOnLastPacketOfEachNalAndStartOnlyAtSpsOfKeyUnit)
{
    // SPS, PPS, a three-fragment IDR slice.
    TestUnit idr = make_unit(concat({h264_nal(0x67, 20), h264_nal(0x68, 8), h264_nal(0x65, 3000)}), 0, 0, 1);
    auto pk = pack_all(0, idr, RTP_CODEC_H264, 0);
    // The SPS and PPS go out without a marker; only the last of the slice's three fragments has
    // it. Starting is allowed at the SPS alone, since an endpoint that began later would lack
    // parameter sets.
    expect_flags(pk, {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {1, 0}});
    EXPECT_EQ(pk.back().rc, 0);
    for (size_t i = 0; i + 1 < pk.size(); i++)
        EXPECT_EQ(pk[i].rc, -2);

    // P unit: a fragmented slice and a small one; each NAL's first packet may start.
    TestUnit p = make_unit(concat({h264_nal(0x41, 3000), h264_nal(0x41, 100)}), 40000, 0, 2);
    auto pp = pack_all(0, p, RTP_CODEC_H264, 0);
    expect_flags(pp, {{0, 1}, {0, 0}, {1, 0}, {1, 1}});

    // One package: sequence numbers run on across both units, the SSRC stays.
    for (size_t i = 1; i < pk.size(); i++)
        EXPECT_EQ(pk[i].seq(), (uint16_t)(pk[0].seq() + i));
    // The cast makes the comparison hold when the 16-bit sequence number wraps from 65535 to 0.
    EXPECT_EQ(pp[0].seq(), (uint16_t)(pk.back().seq() + 1));
    EXPECT_EQ(pp[0].ssrc(), pk[0].ssrc());
    for (auto &k : pk)
        EXPECT_EQ(k.ts(), pk[0].ts());
    // 40000 us are 40 ms, at 90 ticks per millisecond 3600.
    EXPECT_EQ(pp[0].ts(), 3600u);
}

TEST_F(PackTest, H265MarkerAndStartFlags)
{
    TestUnit idr = make_unit(concat({h265_nal(0x40, 0x01, 28), h265_nal(0x42, 0x01, 50), h265_nal(0x44, 0x01, 10),
                                     h265_nal(0x26, 0x01, 2000)}),
                             0, 0, 1);
    // The start flag sits on the VPS, the first of the three parameter sets. The 2000-byte slice
    // leaves 1994 bytes to send, hence two fragments, the second with the marker.
    expect_flags(pack_all(0, idr, RTP_CODEC_H265, 0), {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {1, 0}});
    TestUnit p = make_unit(h265_nal(0x02, 0x01, 500), 40000, 0, 2);
    // One packet is both first and last of its NAL, so it carries both flags.
    expect_flags(pack_all(0, p, RTP_CODEC_H265, 0), {{1, 1}});
}

// Every NAL unit of a unit goes out, whatever its type: H.265 key pictures
// come as IDR_N_LP (x265 without B-frames) or CRA as well as IDR_W_RADL, and
// a unit may hold more than eight NAL units.
TEST_F(PackTest, EveryNalUnitOfAUnitIsSent)
{
    // key is the expected unit_has_key. make_unit() gets the same arguments besides the payload in
    // each case, so the expected difference has to come from the NAL types.
    struct Case {
        const char *name;
        uint32_t codec;
        std::vector<std::vector<uint8_t>> nals;
        uint32_t key;
    };
    std::vector<std::vector<uint8_t>> slices;
    for (int i = 0; i < 12; i++)
        slices.push_back(h264_nal(0x41, 200));
    const Case cases[] = {
        {"IDR_N_LP", RTP_CODEC_H265,
         {h265_nal(0x40, 0x01, 28), h265_nal(0x42, 0x01, 50), h265_nal(0x44, 0x01, 10), h265_nal(0x28, 0x01, 2000)}, 1},
        {"CRA alone", RTP_CODEC_H265, {h265_nal(0x2A, 0x01, 500)}, 1},
        {"TRAIL_N", RTP_CODEC_H265, {h265_nal(0x00, 0x01, 500)}, 0},
        {"TRAIL_R after a prefix SEI", RTP_CODEC_H265, {h265_nal(0x4E, 0x01, 20), h265_nal(0x02, 0x01, 3000)}, 0},
        {"twelve slices", RTP_CODEC_H264, slices, 0},
        {"AUD, SEI, IDR", RTP_CODEC_H264, {h264_nal(0x09, 6), h264_nal(0x06, 30), h264_nal(0x65, 400)}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestUnit u = make_unit(concat(c.nals), 0, 0, 1);
        RtpPackage *pkg = nullptr;
        ASSERT_EQ(rtp_pack_prepare_unit(&pkg, 0, &u.desc, c.codec, 0), 0);
        EXPECT_EQ(pkg->unit_has_key, c.key);
        std::vector<uint8_t> got;
        for (auto &p : take(pkg)) {
            // The start bit is the top bit of the last header byte, for H.264 and H.265 alike.
            // Later fragments are skipped, which leaves one entry per NAL unit.
            if (p.header.size() == RTP_HEADER_LEN || (p.header.back() & 0x80))   // whole NAL or first fragment
                got.push_back(p.header.size() == RTP_HEADER_LEN ? p.payload[0] : 0);
        }
        ASSERT_EQ(got.size(), c.nals.size());
        for (size_t i = 0; i < got.size(); i++) {
            // 0 marks a fragmented NAL, whose header is not at the start of the payload. TRAIL_N
            // has a first byte of 0 as well, so for it the count is what is checked.
            if (got[i]) {
                EXPECT_EQ(got[i], c.nals[i][4]);
            }
        }
        // The cases share stream 0 and pts 0; without the release the next unit could be taken for
        // the one already prepared.
        rtp_pack_release_all();
    }
}

TEST_F(PackTest, RtpTimestampsFollowThe90kHzClock)
{
    // The time is cut to whole milliseconds before it is multiplied by 90: 33366 us become 33 ms
    // and 2970 ticks. 50000 s give 4500000000, less 4294967296 is 205032704.
    const struct {
        uint64_t pts_us;
        uint32_t ts;
    } cases[] = {
        {0, 0},
        {999, 0},                            // below a millisecond
        {33366, 2970},                       // 33 ms
        {1000000, 90000},
        {1234567, 111060},                   // 1 s and 234 ms
        {50000ull * 1000000ull, 205032704u}, // 4 500 000 000 wraps to 32 bits
    };
    for (const auto &c : cases) {
        // Two NAL units, to show that packets of one unit share one timestamp.
        TestUnit u = make_unit(concat({h264_nal(0x41, 300), h264_nal(0x41, 300)}), c.pts_us, 0, 2);
        auto pk = pack_all(0, u, RTP_CODEC_H264, 0);
        ASSERT_EQ(pk.size(), 2u);
        EXPECT_EQ(pk[0].ts(), c.ts) << c.pts_us;
        EXPECT_EQ(pk[1].ts(), c.ts) << c.pts_us;
    }
}

TEST_F(PackTest, OnePackagePerStreamAndCodec)
{
    TestUnit u = make_unit(h264_nal(0x41, 100), 0, 0, 2);
    TestUnit h = make_unit(h265_nal(0x02, 0x01, 100), 0, 0, 2);
    RtpPackage *a = nullptr, *b = nullptr, *c = nullptr, *a2 = nullptr;
    ASSERT_EQ(rtp_pack_prepare_unit(&a, 0, &u.desc, RTP_CODEC_H264, 0), 0);
    ASSERT_EQ(rtp_pack_prepare_unit(&b, 1, &u.desc, RTP_CODEC_H264, 0), 0);
    ASSERT_EQ(rtp_pack_prepare_unit(&c, 0, &h.desc, RTP_CODEC_H265, 0), 0);
    ASSERT_EQ(rtp_pack_prepare_unit(&a2, 0, &u.desc, RTP_CODEC_H264, 0), 0);
    // The same unit on another stream, or another codec on the same stream, gets a package of its
    // own; asking again with both equal returns the first one.
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a, a2);
    EXPECT_EQ(c->codec, (uint32_t)RTP_CODEC_H265);
}

TEST_F(PackTest, PreparingTheSameUnitAgainKeepsTheQueue)
{
    TestUnit u = make_unit(concat({h264_nal(0x67, 20), h264_nal(0x68, 8), h264_nal(0x65, 300)}), 0, 0, 1);
    RtpPackage *pkg = nullptr;
    ASSERT_EQ(rtp_pack_prepare_unit(&pkg, 0, &u.desc, RTP_CODEC_H264, 0), 0);
    // Takes the SPS only and leaves the PPS and the slice queued.
    auto first = take(pkg, nullptr, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].payload[0], 0x67);
    // Must not rewind the queue: the send path may prepare a unit again while part of it is still
    // to go.
    ASSERT_EQ(rtp_pack_prepare_unit(&pkg, 0, &u.desc, RTP_CODEC_H264, 0), 0);
    auto rest = take(pkg);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].payload[0], 0x68);
    EXPECT_EQ(rest[1].payload[0], 0x65);
    // A new unit in the same memory with another time is split afresh.
    u.desc.pts += 40000;
    ASSERT_EQ(rtp_pack_prepare_unit(&pkg, 0, &u.desc, RTP_CODEC_H264, 0), 0);
    EXPECT_EQ(take(pkg).size(), 3u);
}

// An endpoint that resumes a partly sent unit gets the packets from where it
// stopped, even after the unit's queue was used up by the others.
TEST_F(PackTest, RepositioningResumesInsideAUnit)
{
    TestUnit u = make_unit(concat({h264_nal(0x67, 20), h264_nal(0x68, 8), h264_nal(0x65, 3000)}), 0, 0, 1);
    RtpPackage *pkg = nullptr;
    ASSERT_EQ(rtp_pack_prepare_unit(&pkg, 0, &u.desc, RTP_CODEC_H264, 0), 0);
    auto all = take(pkg);
    ASSERT_EQ(all.size(), 5u);   // SPS, PPS, three fragments at offsets 5, 1427, 2849
    // Offsets count from the NAL's start code. The first fragment begins at 5, after four start
    // code bytes and the header byte; the next ones follow at 5 + 1422 = 1427 and 1427 + 1422 =
    // 2849. With fu_start set and offset 0 the NAL begins afresh, so {2, 0, 1} leads to the first
    // fragment.
    const struct {
        uint32_t nal_index, nal_off, fu_start;
        size_t first;   // index in `all` of the packet that must come next
    } cases[] = {{2, 1427, 0, 3}, {2, 2849, 0, 4}, {1, 0, 1, 1}, {0, 0, 1, 0}, {2, 0, 1, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Sets the next sequence number too, so the resumed packets count from 4000 whatever the
        // package had reached.
        ASSERT_EQ(rtp_pack_reposition(pkg, 4000, c.nal_index, c.nal_off, c.fu_start), 0);
        auto again = take(pkg);
        ASSERT_EQ(again.size(), all.size() - c.first);
        for (size_t i = 0; i < again.size(); i++) {
            EXPECT_EQ(again[i].seq(), (uint16_t)(4000 + i));
            EXPECT_EQ(again[i].payload, all[c.first + i].payload);
            // The bytes after the RTP header are the fragment header, empty for a whole NAL. The
            // first 12 cannot be compared as they are, because the sequence numbers differ.
            EXPECT_EQ(std::vector<uint8_t>(again[i].header.begin() + 12, again[i].header.end()),
                      std::vector<uint8_t>(all[c.first + i].header.begin() + 12, all[c.first + i].header.end()))
                << "the same fragment bytes";
            EXPECT_EQ(again[i].marker(), all[c.first + i].marker());
        }
    }
}

TEST_F(PackTest, NalUnitsThatCannotBeSentAreDroppedAndTheRestGoes)
{
    // A null log means that the messages are not checked for that case.
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> sent_headers;   // first payload byte of each NAL that goes out
        const char *log;
    };
    // Parameter sets go out whole or not at all: the 2000-byte SPS is dropped with a message,
    // though a slice of that size would be split into fragments.
    const Case cases[] = {
        {"NAL type 14 first", concat({h264_nal(0x0E, 40), h264_nal(0x41, 100)}), {0x41}, nullptr},
        {"oversized SPS", concat({h264_nal(0x67, 2000), h264_nal(0x68, 8), h264_nal(0x65, 100)}), {0x68, 0x65},
         "[AVDM]Error SPS/PPS, NAL type 7"},
        {"type 0 last", concat({h264_nal(0x41, 100), h264_nal(0x00, 40)}), {0x41}, nullptr},
        {"type 0 between", concat({h264_nal(0x41, 100), h264_nal(0x00, 40), h264_nal(0x41, 60)}), {0x41, 0x41},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_logs.clear();
        TestUnit u = make_unit(c.payload, 0, 0, 1);
        int last = 0;
        auto pk = pack_all(0, u, RTP_CODEC_H264, 0, &last);
        std::vector<uint8_t> got;
        for (auto &p : pk)
            got.push_back(p.payload[0]);
        EXPECT_EQ(got, c.sent_headers);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
        rtp_pack_release_all();
    }
    // A unit whose last NAL unit cannot be sent ends with a call that built
    // nothing, which the send path drops.
    TestUnit u = make_unit(concat({h264_nal(0x41, 100), h264_nal(0x00, 40)}), 0, 0, 1);
    RtpPackage *pkg = nullptr;
    ASSERT_EQ(rtp_pack_prepare_unit(&pkg, 0, &u.desc, RTP_CODEC_H264, 0), 0);
    RtpPacket *p = nullptr;
    // The first call still answers -2, as a NAL is left in the queue; only the next call finds
    // that it cannot be sent and returns -1 with null pointers. A sender therefore has to test the
    // header as well as the result.
    EXPECT_EQ(rtp_pack_next(pkg, &p), -2);
    ASSERT_NE(p->header, nullptr);
    EXPECT_EQ(rtp_pack_next(pkg, &p), -1);
    EXPECT_EQ(p->header, nullptr);
    EXPECT_EQ(p->payload, nullptr);
}

TEST_F(PackTest, BadUnitsAreRefused)
{
    RtpPackage *pkg = nullptr;
    // Refused in turn: a description with nothing filled in, a unit with an empty payload, 200
    // bytes without a start code, and an unknown codec code.
    AvdmUnitDesc empty{};
    EXPECT_EQ(rtp_pack_prepare_unit(&pkg, 0, &empty, RTP_CODEC_H264, 0), -1);
    TestUnit header_only = make_unit({}, 0, 0, 1);
    EXPECT_EQ(rtp_pack_prepare_unit(&pkg, 0, &header_only.desc, RTP_CODEC_H264, 0), -1);
    TestUnit no_start_code = make_unit(std::vector<uint8_t>(200, 0x55), 0, 0, 1);
    EXPECT_EQ(rtp_pack_prepare_unit(&pkg, 0, &no_start_code.desc, RTP_CODEC_H264, 0), -1);
    EXPECT_TRUE(logged("parse frame error av_codec:0"));
    TestUnit slice = make_unit(h264_nal(0x41, 100), 0, 0, 1);
    EXPECT_EQ(rtp_pack_prepare_unit(&pkg, 5, &slice.desc, 3, 0), -1) << "a codec code that is neither video nor G.711";
    // The package that refused a unit sends nothing of it.
    RtpPacket *p = nullptr;
    // Stream 9 with H.265 is a pair the checks above did not use, so its package cannot hold an
    // earlier unit.
    ASSERT_EQ(rtp_pack_prepare_unit(&pkg, 9, &no_start_code.desc, RTP_CODEC_H265, 0), -1);
    EXPECT_EQ(rtp_pack_next(pkg, &p), -1);
    EXPECT_EQ(p->header, nullptr);
}

TEST_F(PackTest, ParameterSetsOfKeyUnits)
{
    auto sps = h264_nal(0x67, 20), pps = h264_nal(0x68, 8);
    TestUnit idr = make_unit(concat({sps, pps, h264_nal(0x65, 300)}), 0, 0, 1);
    TestUnit p = make_unit(h264_nal(0x41, 300), 0, 0, 2);
    EXPECT_EQ(rtp_pack_unit_has_param_sets(&idr.desc, RTP_CODEC_H264), 1);
    EXPECT_EQ(rtp_pack_unit_has_param_sets(&p.desc, RTP_CODEC_H264), 0);
    // An audio codec is answered with 0, even though the bytes are those of a key unit.
    EXPECT_EQ(rtp_pack_unit_has_param_sets(&idr.desc, RTP_CODEC_G711A), 0);

    uint8_t area[128] = {};
    ByteBuf out;
    ASSERT_EQ(bytebuf_init(area, 0, sizeof area, sizeof area, &out), 0);
    ASSERT_EQ(rtp_pack_get_param_sets(&idr.desc, &out, RTP_CODEC_H264), 0);
    std::vector<uint8_t> want;
    // The sets are stored with a 4-byte big-endian length in place of the start code: 00 00 00 10
    // and 16 bytes for the SPS, then 00 00 00 04 and 4 bytes for the PPS. The slice is left out.
    for (auto *n : {&sps, &pps}) {
        uint8_t len[4];
        put_be32(len, (uint32_t)n->size() - 4);
        want.insert(want.end(), len, len + 4);
        want.insert(want.end(), n->begin() + 4, n->end());
    }
    EXPECT_EQ(std::vector<uint8_t>(area, area + bytebuf_get_pos(&out)), want);
    bytebuf_reset(&out);
    // A unit without parameter sets and a video codec other than the two handled both give -1, not
    // an empty result.
    EXPECT_EQ(rtp_pack_get_param_sets(&p.desc, &out, RTP_CODEC_H264), -1);
    EXPECT_EQ(rtp_pack_get_param_sets(&idr.desc, &out, RTP_CODEC_OTHER_VIDEO), -1);

    auto vps = h265_nal(0x40, 0x01, 28), hsps = h265_nal(0x42, 0x01, 40), hpps = h265_nal(0x44, 0x01, 10);
    TestUnit hidr = make_unit(concat({vps, hsps, hpps, h265_nal(0x26, 0x01, 300)}), 0, 0, 1);
    EXPECT_EQ(rtp_pack_unit_has_param_sets(&hidr.desc, RTP_CODEC_H265), 1);
    bytebuf_reset(&out);
    ASSERT_EQ(rtp_pack_get_param_sets(&hidr.desc, &out, RTP_CODEC_H265), 0);
    // Three length fields of 4 bytes and NAL units of 24, 36 and 6 bytes make 78. The header bytes
    // checked below lie at 4, at 4 + 24 + 4 = 32 and at 32 + 36 + 4 = 72.
    EXPECT_EQ(bytebuf_get_pos(&out), (uint32_t)(3 * 4 + 24 + 36 + 6));
    EXPECT_EQ(area[4], 0x40);
    EXPECT_EQ(area[4 + 24 + 4], 0x42);
    EXPECT_EQ(area[4 + 24 + 4 + 36 + 4], 0x44);
}

TEST_F(PackTest, G711AtEightKilohertzGoesOutAsCaptured)
{
    // The configuration names A-law for both cases; at 8 kHz the codec given with the unit decides
    // the payload type.
    rtp_pack_set_audio_config(8000, RTP_CODEC_G711A);
    const struct {
        uint32_t codec;
        uint8_t pt;
        const char *name;
    } cases[] = {{RTP_CODEC_G711A, 8, "PCMA"}, {RTP_CODEC_G711U, 0, "PCMU"}};
    for (const auto &c : cases) {
        std::vector<uint8_t> frame(320);
        // Varied bytes, so a decoding and encoding again on the way would show in the comparison.
        for (size_t i = 0; i < frame.size(); i++)
            frame[i] = (uint8_t)(i * 7);
        TestUnit u = make_unit(frame, 2500000, 1, 0);
        auto pk = pack_all(3, u, c.codec, 1);
        ASSERT_EQ(pk.size(), 1u);
        EXPECT_EQ(pk[0].pt(), c.pt);
        EXPECT_EQ(pk[0].marker(), 1);
        EXPECT_EQ(pk[0].header.size(), 12u);
        EXPECT_EQ(pk[0].payload, frame);
        // 2500000 us are 2500 ms, at 8 ticks per millisecond 20000.
        EXPECT_EQ(pk[0].ts(), 20000u) << "2.5 s at 8000 Hz";
        EXPECT_EQ(pk[0].rc, 0);
        const char *name = nullptr;
        uint32_t clock = 0;
        uint8_t pt = 0;
        ASSERT_EQ(rtp_pack_get_audio_format(c.codec, &name, &clock, &pt), 0);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(clock, 8000u);
        EXPECT_EQ(pt, c.pt);
    }
}

TEST_F(PackTest, G711AtSixteenKilohertzBecomesAlawAtEight)
{
    // 16 kHz is twice the rate sent, so 640 bytes in become 320 bytes out, and µ-law input is sent
    // as A-law.
    rtp_pack_set_audio_config(16000, RTP_CODEC_G711U);
    // Constant captures decode to one value, so the output is that value's
    // A-law code: the reference codes of zero and of both extremes.
    const struct {
        uint32_t codec;
        uint8_t in;
        uint8_t out;
    } cases[] = {
        {RTP_CODEC_G711U, 0xFF, 0xD5}, {RTP_CODEC_G711U, 0x7F, 0xD5}, {RTP_CODEC_G711U, 0x80, 0xAA},
        {RTP_CODEC_G711U, 0x00, 0x2A}, {RTP_CODEC_G711A, 0xD5, 0xD5}, {RTP_CODEC_G711A, 0xAA, 0xAA},
        {RTP_CODEC_G711A, 0x2A, 0x2A}, {RTP_CODEC_G711A, 0x55, 0x55},
    };
    uint64_t pts = 1000000;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.in));
        TestUnit u = make_unit(std::vector<uint8_t>(640, c.in), pts, 1, 0);
        auto pk = pack_all(3, u, c.codec, 1);
        ASSERT_EQ(pk.size(), 1u);
        EXPECT_EQ(pk[0].pt(), 8);
        EXPECT_EQ(pk[0].payload, std::vector<uint8_t>(320, c.out));
        EXPECT_EQ(pk[0].ts(), (uint32_t)(pts / 1000 * 8));
        // A new time for each case keeps a unit from being taken for the one before it on the same
        // stream and codec.
        pts += 40000;
    }
    const char *name = nullptr;
    uint32_t clock = 0;
    ASSERT_EQ(rtp_pack_get_audio_format(RTP_CODEC_G711U, &name, &clock, nullptr), 0);
    // Asked about µ-law, the answer is A-law: the description must announce what is sent, not what
    // was captured.
    EXPECT_STREQ(name, "PCMA");
    EXPECT_EQ(clock, 8000u);
}

TEST_F(PackTest, G711AtOtherRates)
{
    const struct {
        uint32_t rate;
        uint32_t codec;
        size_t in, out;
        uint32_t clock;
        uint8_t pt;
    } cases[] = {
        {48000, RTP_CODEC_G711A, 1920, 320, 8000, 8},
        {32000, RTP_CODEC_G711U, 1280, 320, 8000, 8},
        {44100, RTP_CODEC_G711U, 441, 441, 44100, 0},   // no whole factor: as captured, at its own clock
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        rtp_pack_set_audio_config(c.rate, c.codec);
        // 0xD5 and 0xFF are silence in A-law and µ-law. The unit's time is exactly 1 s, so the
        // expected timestamp equals the clock rate.
        TestUnit u = make_unit(std::vector<uint8_t>(c.in, c.codec == RTP_CODEC_G711A ? 0xD5 : 0xFF), 1000000, 1, 0);
        auto pk = pack_all(3, u, c.codec, 1);
        ASSERT_EQ(pk.size(), 1u);
        EXPECT_EQ(pk[0].payload.size(), c.out);
        EXPECT_EQ(pk[0].pt(), c.pt);
        EXPECT_EQ(pk[0].ts(), c.clock);
        uint32_t clock = 0;
        uint8_t pt = 0;
        ASSERT_EQ(rtp_pack_get_audio_format(c.codec, nullptr, &clock, &pt), 0);
        EXPECT_EQ(clock, c.clock);
        EXPECT_EQ(pt, c.pt);
        // The next case changes the capture rate, and no package made under the old one should be
        // used for it.
        rtp_pack_release_all();
    }
}

// A 1 kHz tone captured as µ-law at 16 kHz, sent, and decoded by ffmpeg as
// the A-law at 8 kHz the packets announce, is still a 1 kHz tone.
TEST_F(PackTest, ToneSurvivesTheRateConversion)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string in = dir.path() + "/tone.ulaw", out = dir.path() + "/sent.alaw", pcm = dir.path() + "/back.raw";
    std::string o, e;
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                           "sine=frequency=1000:sample_rate=16000:duration=1", "-f", "mulaw", "-ar", "16000", in},
                          &o, &e),
              0)
        << e;
    auto tone = read_file(in);
    ASSERT_GE(tone.size(), 16000u);
    rtp_pack_set_audio_config(16000, RTP_CODEC_G711U);
    std::string sent;
    // One second gives 25 units of 640 bytes; a tail shorter than 640 would be left out.
    for (size_t off = 0, i = 0; off + 640 <= tone.size(); off += 640, i++) {
        TestUnit u = make_unit(std::vector<uint8_t>(tone.begin() + (long)off, tone.begin() + (long)off + 640),
                               i * 40000, 1, 0);
        auto pk = pack_all(3, u, RTP_CODEC_G711U, 1);
        ASSERT_EQ(pk.size(), 1u);
        ASSERT_EQ(pk[0].payload.size(), 320u);
        // 40 ms at 8 kHz are 320 ticks, the same as the samples in a packet, so the timestamps
        // follow without gaps.
        EXPECT_EQ(pk[0].ts(), (uint32_t)(i * 320));
        sent.append(pk[0].payload.begin(), pk[0].payload.end());
    }
    ASSERT_TRUE(write_file(out, sent));
    // The sent file has no header, so the format, rate and channel count are given by hand, as a
    // receiver would take them from the description.
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", out,
                           "-f", "s16le", pcm},
                          &o, &e),
              0)
        << e;
    auto raw = read_file(pcm);
    // One A-law byte decodes to one 16-bit sample.
    ASSERT_EQ(raw.size(), sent.size() * 2);
    size_t n = raw.size() / 2, crossings = 0;
    double energy = 0;
    int16_t prev = 0;
    for (size_t i = 0; i < n; i++) {
        int16_t s = (int16_t)get_le16(&raw[2 * i]);
        energy += (double)s * s;
        // The first sample has no predecessor, so it cannot count as a crossing.
        if (i && ((prev < 0) != (s < 0)))
            crossings++;
        prev = s;
    }
    // 8000 samples last 1 s; 2000 crossings are 1000 cycles, so 1000 Hz.
    double freq = crossings / 2.0 / (n / 8000.0);
    EXPECT_NEAR(freq, 1000.0, 20.0);
    // The root mean square guards against a nearly silent output, which could still cross zero at
    // the right rate.
    EXPECT_GT(std::sqrt(energy / n), 1000.0) << "the tone keeps its level";
}

}  // namespace
