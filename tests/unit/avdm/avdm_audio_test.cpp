// Audio buffer: blocks closed in step with the GOPs of the main video, the
// blocks without units that stand for a GOP without audio, and two-second
// blocks when the main video is not running.
#include <string>
#include <vector>

#include "media/avdm/avdm_internal.h"
#include "tests/unit/avdm/avdm_fixture.h"

namespace {

constexpr int kMain = AVDM_TYPE_MAIN;
constexpr int kAudio = AVDM_TYPE_AUDIO;

std::vector<AvdmBlockDesc> drain_blocks(int index, AvdmBlockCursor *cur)
{
    std::vector<AvdmBlockDesc> out;
    AvdmBlockDesc d{};
    while (avdm_attach_next_block(index, cur, &d) == 0)
        out.push_back(d);
    return out;
}

TEST_F(AvdmTest, AudioBlocksCloseWithTheGopsOfTheMainVideo)
{
    open_video(kMain);
    open_audio();
    EXPECT_EQ(push_audio(320, 0), -1);   // the main video holds nothing yet
    EXPECT_EQ(count_logs("[AVDM]put audio buffer to avdm failed"), 1);

    AvdmBlockCursor vcur{}, acur{};
    AvdmUnitCursor ucur{};
    AvdmUnitDesc ud{};
    std::vector<AvdmBlockDesc> video, audio;
    auto collect = [&] {
        for (auto &d : drain_blocks(kMain, &vcur))
            video.push_back(d);
        for (auto &d : drain_blocks(kAudio, &acur))
            audio.push_back(d);
    };

    uint64_t pts = 1000000;
    // GOP 1 with three audio frames.
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(push_audio(320, pts + 10000 * i), 0);
    ASSERT_EQ(avdm_attach_next_unit(kAudio, &ucur, &ud), 0);
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_P, 500, pts + 40000), 0);
    pts += 80000;
    // GOP 2 with one audio frame.
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts), 0);
    collect();
    ASSERT_EQ(push_audio(320, pts + 5000), 0);
    pts += 80000;
    // GOP 3 without audio, then GOP 4 with one frame.
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts), 0);
    collect();
    while (avdm_attach_next_unit(kAudio, &ucur, &ud) == 0) {
    }
    pts += 80000;
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts), 0);
    EXPECT_EQ(count_logs("[AVDM]no audio frame for a block, pack a virtual block"), 1);
    collect();
    ASSERT_EQ(push_audio(320, pts + 5000), 0);
    const int64_t after_gap = static_cast<int64_t>(pushed.back().serial);
    pts += 80000;
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts), 0);
    collect();

    ASSERT_EQ(video.size(), 4u);
    ASSERT_EQ(audio.size(), 4u);
    const uint32_t units[] = {3, 1, 0, 1};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(audio[i].unit_count, units[i]);
        if (units[i]) {
            EXPECT_EQ(audio[i].codec, static_cast<uint32_t>(AVDC_CODEC_G711U));
        }
    }
    EXPECT_EQ(audio[0].channels, 1u);
    EXPECT_EQ(audio[0].sample_rate, static_cast<uint32_t>(AVDC_SAMPLE_RATE_8000));
    EXPECT_EQ(audio[0].bits_per_sample, 16u);
    EXPECT_EQ(audio[0].first_pts, 1000000u);
    EXPECT_EQ(audio[0].bytes, 3u * 344);
    // The stand-in block: no units, no bytes for the reader, the GOP's start.
    EXPECT_EQ(audio[2].bytes, 0u);
    EXPECT_EQ(audio[2].start_time, video[2].start_time);
    // A unit reader steps over it to the next real block.
    ASSERT_EQ(avdm_attach_next_unit(kAudio, &ucur, &ud), 0);
    EXPECT_EQ(check_unit(ud), after_gap);
}

TEST_F(AvdmTest, PreRecordOnAVirtualAudioBlockGoesOnLive)
{
    use_store(0, 0, 1);
    open_video(kMain);
    open_audio();
    uint64_t pts = 0;
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts), 0);
    ASSERT_EQ(push_audio(320, pts), 0);
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts += 80000), 0);   // audio block packed
    ASSERT_EQ(push_video(kMain, AVDC_FRAME_KEY, 500, pts += 80000), 0);   // virtual one, newest
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    EXPECT_EQ(avdm_attach_pre_unit(kAudio, &cur, &d), AVDM_ENONE);
    EXPECT_EQ(count_logs("[AVDM]virtual block, bdesc:"), 1);
    EXPECT_EQ(cur.attached, 0);
    ASSERT_EQ(push_audio(320, pts + 1000), 0);
    ASSERT_EQ(avdm_attach_next_unit(kAudio, &cur, &d), 0);
    EXPECT_EQ(check_unit(d), static_cast<int64_t>(pushed.back().serial));
    // No reference is left behind on the virtual block.
    for (AvdmBlockNode *b = avdm_slot(kAudio)->ring->newest_block; b; b = b->older)
        EXPECT_EQ(b->desc_ref, 0);
}

TEST_F(AvdmTest, AudioAloneMakesTwoSecondBlocks)
{
    open_audio();
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(push_audio(160, 100000ull * i), 0);   // 5 s
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    // Blocks from 0 s and 2 s are packed, the one from 4 s is open.
    ASSERT_EQ(avdm_attach_next_block(kAudio, &cur, &d), 0);
    EXPECT_EQ(d.first_pts, 2000000u);
    EXPECT_EQ(d.unit_count, 20u);
    AvdmBlockNode *older = static_cast<AvdmBlockNode *>(cur.node)->older;
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->desc.first_pts, 0u);
    EXPECT_EQ(older->desc.unit_count, 20u);
    EXPECT_EQ(older->desc.gop_duration, 0u);
}

} // namespace
