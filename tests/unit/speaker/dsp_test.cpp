// The sample work of the play path: peak limit and rate doubling.
#include <gtest/gtest.h>

#include <vector>

#include "media/audio/pcm_resample.h"
#include "media/speaker/pcm_upsample.h"
#include "media/speaker/speaker_internal.h"

namespace {

// One factor, the limit over the highest positive sample, scales the whole block. With a peak of
// 30000 and a limit of 12000 the factor is 0.4, so -7 becomes -2.8 and is cut to -2.
TEST(PeakLimit, ScalesOnlyAboveTheLimit)
{
    struct {
        const char *what;
        std::vector<int16_t> in, out;
    } cases[] = {
        {"at the limit", {12000, -20000, 5}, {12000, -20000, 5}},
        {"negative peaks are not looked at", {100, -32768}, {100, -32768}},
        {"twice the limit halves", {24000, -24000, 1001, 3}, {12000, -12000, 500, 1}},
        {"truncates towards zero", {30000, -7, 7}, {12000, -2, 2}},
    };
    for (auto &c : cases) {
        std::vector<int16_t> v = c.in;
        speaker_peak_limit(v.data(), static_cast<int>(v.size()), 12000);
        EXPECT_EQ(v, c.out) << c.what;
    }
}

// Each sample turns into two: the mean of its predecessor and itself, then the sample. A fresh
// state has no predecessor yet, so 100 is simply repeated.
TEST(Upsample, DoublesAndJoinsBlocks)
{
    AudioPcmUpsampleState st;
    ASSERT_EQ(audio_pcm_double_upsample_init(&st, 32), 0);
    std::vector<int16_t> a = {100, 200, 300, 0, 0, 0};
    // Lengths are in bytes: 3 samples are 6 bytes in, 12 out. The work is in place, so the vector
    // needs room for the doubled block.
    EXPECT_EQ(audio_pcm_double_upsample(a.data(), 6, &st), 12);
    EXPECT_EQ(a, (std::vector<int16_t>{100, 100, 150, 200, 250, 300}));
    // The next block starts from the last sample of this one.
    std::vector<int16_t> b = {500, -500, 0, 0};
    EXPECT_EQ(audio_pcm_double_upsample(b.data(), 4, &st), 8);
    EXPECT_EQ(b, (std::vector<int16_t>{400, 500, 0, -500}));
    EXPECT_EQ(audio_pcm_double_upsample(nullptr, 4, &st), 0);
}

TEST(Upsample, HalvingUndoesDoubling)
{
    AudioPcmUpsampleState st;
    audio_pcm_double_upsample_init(&st, 32);
    std::vector<int16_t> v(64);
    for (int i = 0; i < 32; i++)
        v[static_cast<size_t>(i)] = static_cast<int16_t>(i * 100);
    int len = audio_pcm_double_upsample(v.data(), 64, &st);
    ASSERT_EQ(len, 128);
    len = audio_pcm_half_downsample(v.data(), len);
    ASSERT_EQ(len, 64);
    // The pair 250, 300 halves to 275, which is 300 - 25. Index 0 is skipped because its pair is
    // 0, 0.
    for (int i = 1; i < 32; i++)
        EXPECT_NEAR(v[static_cast<size_t>(i)], i * 100 - 25, 1) << i;
}

} // namespace
