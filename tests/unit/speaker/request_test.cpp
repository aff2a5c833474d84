// The play request and play state on the wire: field by field, little-endian,
// and refused when malformed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/speaker/speaker.h"
#include "platform/bytes.h"

namespace {

// The numbers have different bytes in each place, so a swapped byte order or a shifted field shows
// up in the offsets checked below.
TEST(SpeakerRequest, PromptLayout)
{
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_MUSIC;
    r.priority = 0x501;
    r.volume = 0x1234;
    r.interrupt = 1;
    r.resume_offset = 0xA0B0C0D0;
    r.unlock = 1;
    r.lock_interval = 7;
    r.flag = 1;
    std::strcpy(r.path, "/lib/audio/hello.g711");
    // Filling with 0xEE first proves that the encoder itself writes the gap at byte 11 and the
    // tail behind the path as zeros, and does not leave old memory on the wire.
    std::vector<uint8_t> b(SPEAKER_PLAY_REQUEST_SIZE, 0xEE);
    ASSERT_EQ(speaker_play_request_encode(&r, b.data()), 0);
    EXPECT_EQ(get_le32(&b[0]), 3u);
    EXPECT_EQ(get_le32(&b[4]), 0x501u);
    EXPECT_EQ(get_le16(&b[8]), 0x1234);
    EXPECT_EQ(b[10], 1);
    EXPECT_EQ(b[11], 0);
    EXPECT_EQ(get_le32(&b[12]), 0xA0B0C0D0u);
    EXPECT_EQ(b[16], 1);
    EXPECT_EQ(b[17], 7);
    EXPECT_EQ(b[18], 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[19]), "/lib/audio/hello.g711");
    EXPECT_EQ(b[SPEAKER_PLAY_REQUEST_SIZE - 1], 0);

    SpeakerPlayRequest d;
    ASSERT_EQ(speaker_play_request_decode(b.data(), b.size(), &d), 0);
    EXPECT_EQ(d.kind, 3u);
    EXPECT_EQ(d.priority, 0x501u);
    EXPECT_EQ(d.volume, 0x1234);
    EXPECT_EQ(d.resume_offset, 0xA0B0C0D0u);
    EXPECT_EQ(d.unlock, 1);
    EXPECT_EQ(d.lock_interval, 7);
    EXPECT_STREQ(d.path, r.path);
}

// The layout the streaming servers build by hand for talk audio.
TEST(SpeakerRequest, StreamBlockAsTalkSendsIt)
{
    // From byte 16 on, the meaning depends on the kind. A stream block has the volume type at 16,
    // the codec at 17, the rate at 20, the length at 24 and its data from 28, where a prompt has
    // unlock, lock interval, flag and then the path from 19.
    std::vector<uint8_t> b(SPEAKER_PLAY_REQUEST_SIZE, 0);
    put_le32(&b[0], SPEAKER_KIND_STREAM);
    put_le32(&b[4], 0x601);
    put_le16(&b[8], 100);
    b[16] = 1;   // talk volume curve
    b[17] = 1;   // µ-law
    put_le32(&b[20], 8000);
    put_le32(&b[24], 3);
    b[28] = 0x11, b[29] = 0x22, b[30] = 0x33;
    SpeakerPlayRequest d;
    ASSERT_EQ(speaker_play_request_decode(b.data(), b.size(), &d), 0);
    EXPECT_EQ(d.kind, 2u);
    EXPECT_EQ(d.talk_volume_type, 1);
    EXPECT_EQ(d.codec, SPEAKER_CODEC_ULAW);
    EXPECT_EQ(d.rate, 8000u);
    EXPECT_EQ(d.length, 3u);
    EXPECT_EQ(d.data[2], 0x33);

    std::vector<uint8_t> again(SPEAKER_PLAY_REQUEST_SIZE);
    ASSERT_EQ(speaker_play_request_encode(&d, again.data()), 0);
    EXPECT_EQ(again, b);
}

// The size must match exactly, and what is checked inside the payload depends on the kind: a
// terminator for a path, a maximum length for a stream block.
TEST(SpeakerRequest, MalformedPayloadsAreRefused)
{
    std::vector<uint8_t> ok(SPEAKER_PLAY_REQUEST_SIZE, 0);
    put_le32(&ok[0], SPEAKER_KIND_PROMPT);
    SpeakerPlayRequest d;
    ASSERT_EQ(speaker_play_request_decode(ok.data(), ok.size(), &d), 0);

    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"one byte short", std::vector<uint8_t>(SPEAKER_PLAY_REQUEST_SIZE - 1, 0)},
        {"one byte long", std::vector<uint8_t>(SPEAKER_PLAY_REQUEST_SIZE + 1, 0)},
        {"empty", {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(speaker_play_request_decode(c.payload.data(), c.payload.size(), &d), -1) << c.what;

    // A path that runs into the next field without a terminator.
    std::vector<uint8_t> b = ok;
    // The whole path field is filled, so no zero is left inside it.
    std::memset(&b[19], 'a', SPEAKER_PATH_SIZE);
    EXPECT_EQ(speaker_play_request_decode(b.data(), b.size(), &d), -1);
    // The same bytes are data for a stream block, which has no path.
    put_le32(&b[0], SPEAKER_KIND_STREAM);
    // The length lies inside the bytes just overwritten and has to be set again. The rate keeps
    // its 'a' bytes, and the decoder accepts them.
    put_le32(&b[24], SPEAKER_STREAM_BLOCK_MAX);
    EXPECT_EQ(speaker_play_request_decode(b.data(), b.size(), &d), 0);
    put_le32(&b[24], SPEAKER_STREAM_BLOCK_MAX + 1);
    EXPECT_EQ(speaker_play_request_decode(b.data(), b.size(), &d), -1);
    // The last good decode left kind 2 in d, so a 0 here shows that a refusal clears the output.
    EXPECT_EQ(d.kind, 0u) << "a refused payload leaves nothing behind";

    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_STREAM;
    r.length = SPEAKER_STREAM_BLOCK_MAX + 1;
    EXPECT_EQ(speaker_play_request_encode(&r, b.data()), -1);
    r.kind = SPEAKER_KIND_PROMPT;
    // Every byte of the array is set, the last one too, so the encoder finds no terminator and
    // must refuse as the decoder does.
    std::memset(r.path, 'x', sizeof r.path);
    EXPECT_EQ(speaker_play_request_encode(&r, b.data()), -1);
}

// The path takes the first 132 bytes, followed by the state and the position. Byte 131 held 0xEE
// before, so its 0 shows that the unused end of the path is cleared.
TEST(SpeakerRequest, PlayStateLayout)
{
    SpeakerPlayState st{};
    std::strcpy(st.path, "/tmp/music.pcm");
    st.state = SPEAKER_STATE_RESUMED;
    st.position = 123456;
    std::vector<uint8_t> b(SPEAKER_PLAY_STATE_SIZE, 0xEE);
    ASSERT_EQ(speaker_play_state_encode(&st, b.data()), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data()), "/tmp/music.pcm");
    EXPECT_EQ(b[131], 0);
    EXPECT_EQ(get_le32(&b[132]), 2u);
    EXPECT_EQ(get_le32(&b[136]), 123456u);
    SpeakerPlayState d;
    ASSERT_EQ(speaker_play_state_decode(b.data(), b.size(), &d), 0);
    EXPECT_STREQ(d.path, st.path);
    EXPECT_EQ(d.position, 123456u);
    EXPECT_EQ(speaker_play_state_decode(b.data(), b.size() - 1, &d), -1);
}

} // namespace
