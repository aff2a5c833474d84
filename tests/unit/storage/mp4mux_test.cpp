// The MP4 writer with small rooms (N, B and M of a few samples) on a plain
// file, and the recording glue's walk of a block's units.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/orva_root.h"
#include "storage/record/mp4_storage.h"
#include "storage/record/mp4mux.h"

namespace {

// Drives the MP4 writer from two frame queues into a 1 MiB temporary file and reads the result
// back, so the checks compare bytes on disk as well as counters in the context. Each writer test
// first calls open_mux, then queues units with put_video (track 0) or put_audio (track 1);
// MP4MuxWriteIndex must run before the sample tables are read. The second half builds blocks of
// units with a 24-byte header, walks them, and passes them through the storage glue to 20 MiB
// files. Offsets into the file come from the layout positions in the context or from the same size
// formulas.
uint32_t be32(const std::vector<uint8_t> &d, uint64_t o)
{
    return (uint32_t)d[o] << 24 | (uint32_t)d[o + 1] << 16 | (uint32_t)d[o + 2] << 8 | d[o + 3];
}

// An H.264 access unit: SPS, PPS (only with key) and a slice.
std::vector<uint8_t> access_unit(bool key, uint32_t slice_len)
{
    // 320x240 baseline SPS as x264 writes it.
    static const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0C, 0xDA, 0x05, 0x07, 0xEC, 0x04, 0x40, 0x00,
                                  0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x07, 0x83, 0xC5, 0x0A, 0xA8};
    static const uint8_t pps[] = {0, 0, 0, 1, 0x68, 0xCE, 0x0F, 0xC8};
    std::vector<uint8_t> au;
    // A key unit is 38 bytes plus the slice payload (26 for the SPS, 8 for the PPS, 4 for the
    // slice's start code and header); any other unit is 4 plus the payload.
    if (key) {
        au.insert(au.end(), sps, sps + sizeof sps);
        au.insert(au.end(), pps, pps + sizeof pps);
    }
    // The slice has a 3-byte start code while the parameter sets have 4-byte ones, so the splitter
    // meets both forms in one unit. 0x65 is an IDR slice header, 0x41 a non-IDR one.
    au.insert(au.end(), {0, 0, 1, (uint8_t)(key ? 0x65 : 0x41)});
    // Payload bytes run from 0x80 to 0xFF. With no zero among them, the payload cannot form a
    // start code and split the slice in two.
    for (uint32_t i = 0; i < slice_len; i++)
        au.push_back((uint8_t)(0x80 | (i & 0x7F)));
    return au;
}

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time from sharing a file.
        path_ = std::filesystem::temp_directory_path() / ("orva-mux-" + std::to_string(getpid()) + ".mp4");
        {
            // The stream is closed at the end of this inner scope, so an empty file exists before
            // it is stretched to its full size.
            std::ofstream f(path_);
        }
        std::filesystem::resize_file(path_, size_);
        fd_ = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd_, 0);
        framebuf_init(nullptr, 0, &qv_);
        framebuf_init(nullptr, 0, &qa_);
    }
    void TearDown() override
    {
        // Some tests deinit the context themselves, so this call must also accept one that is
        // already torn down. It comes before close because the context still holds the descriptor.
        MP4MuxDeinit(&mux_);
        close(fd_);
        std::filesystem::remove(path_);
    }
    // Here n is the room for samples per track, b the number of samples after which the writer
    // asks for an index write, and m the room for event marks.
    void open_mux(uint32_t n, uint32_t b, uint32_t m, uint32_t codec = MP4MUX_CODEC_H264)
    {
        ASSERT_EQ(MP4MuxInit(n, b, MP4MUX_MODE_RESERVED_INDEX, &mux_), 0);
        MP4MuxSetVideoCodec(codec, &mux_);
        MP4MuxSetAudioCodec(MP4MUX_CODEC_ALAW, &mux_);
        MP4MuxSetEventMarkCapacity(m, &mux_);
        MP4MuxSetQueues(&qv_, &qa_, &mux_);
        ASSERT_EQ(MP4MuxSetFile(fd_, size_, &mux_), 0);
        // The layout is computed from n, m and the file size, so those are set first. The header
        // follows because it depends on the codec and on the computed positions.
        ASSERT_EQ(MP4MuxComputeLayout(&mux_), 0);
        ASSERT_EQ(MP4MuxBuildHeader(&mux_), 0);
        ASSERT_EQ(MP4MuxWriteInfoByteArray(&mux_), 0);
    }
    // Queues one unit and lets the writer take it at once. The result is the writer's own: 0 when
    // taken, MP4MUX_ERR_BATCH or MP4MUX_ERR_FULL otherwise; both codes can come with a unit that
    // was taken or with one that was refused.
    int put_video(uint64_t pts, bool key, uint32_t marks = 0, uint32_t slice = 100)
    {
        // The queue is given the address of these bytes, so they are kept in the fixture. When the
        // outer vector grows it moves the inner ones without moving their heap data, and earlier
        // addresses stay valid.
        units_.push_back(access_unit(key, slice));
        FrameRecord r{};
        r.size = (uint32_t)units_.back().size();
        r.flags = (key ? MP4MUX_FLAG_SYNC : 0) | (marks ? MP4MUX_FLAG_MARK : 0);
        r.time1 = (int64_t)pts;
        r.time2 = -1;
        r.value = marks;
        framebuf_reserve(units_.back().data(), r.size, 1, &qv_);
        framebuf_set_last_info(&r, &qv_);
        return MP4MuxPutData(0, &mux_);
    }
    // A sample that is taken gives 1 here, not 0 as for video. The fill byte differs from 0xFF,
    // which lets the audio-off test tell replaced bytes from queued ones.
    int put_audio(uint64_t pts, uint32_t len = 320)
    {
        units_.push_back(std::vector<uint8_t>(len, 0xD5));
        FrameRecord r{};
        r.size = len;
        r.flags = MP4MUX_FLAG_SYNC;
        r.time1 = (int64_t)pts;
        r.time2 = -1;
        framebuf_reserve(units_.back().data(), len, 1, &qa_);
        framebuf_set_last_info(&r, &qa_);
        return MP4MuxPutData(1, &mux_);
    }
    std::vector<uint8_t> file() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // stts durations of a track as on the card.
    std::vector<uint32_t> durations(int track) const
    {
        std::vector<uint8_t> d = file();
        // The entry count is at offset 12 and each 8-byte entry holds a sample count and then a
        // duration, so the first duration is at 20. Only durations are read: the writer is
        // expected to keep one entry per sample, even for equal neighbours.
        uint64_t p = mux_.track[track].pos_stts;
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < be32(d, p + 12); i++)
            out.push_back(be32(d, p + 20 + 8 * i));
        return out;
    }

    std::filesystem::path path_;
    uint64_t size_ = 1 << 20;
    int fd_ = -1;
    FrameQueue qv_{}, qa_{};
    MP4MuxContext mux_{};
    // Owns the bytes of the queued units; clear it only when the writer and the queues are done
    // with them.
    std::vector<std::vector<uint8_t>> units_;
};

TEST_F(MuxTest, FtypSizeByCodec)
{
    for (uint32_t codec : {MP4MUX_CODEC_H264, MP4MUX_CODEC_H265}) {
        open_mux(100, 10, 4, codec);
        std::vector<uint8_t> d = file();
        // The H.264 header is 4 bytes longer because it also lists the avc1 brand. The mdat box
        // has to start right behind it in both cases.
        uint32_t f = codec == MP4MUX_CODEC_H264 ? 32 : 28;
        EXPECT_EQ(be32(d, 0), f);
        EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 8), "ftyp");
        EXPECT_EQ(std::string(d.begin() + f + 4, d.begin() + f + 8), "mdat");
        bool has_avc1 = std::string(d.begin(), d.begin() + f).find("avc1") != std::string::npos;
        EXPECT_EQ(has_avc1, codec == MP4MUX_CODEC_H264);
        // The second round opens the same context and file again, so the first one is torn down
        // here.
        MP4MuxDeinit(&mux_);
    }
}

TEST_F(MuxTest, LayoutFromSizeAndRooms)
{
    open_mux(250, 10, 16);
    // With N = 250 the index area takes 60 * 250 + 1500 = 16500 bytes at the end of the file. The
    // parts below fill it exactly: 116 + 8800 for video + 7584 for audio = 16500.
    EXPECT_EQ(mux_.pos_r, size_ - (60 * 250 + 1500));
    EXPECT_EQ(mux_.pos_d, mux_.pos_r - (4 * 16 + 24));
    EXPECT_EQ(mux_.track[0].region, mux_.pos_r + 116);
    EXPECT_EQ(mux_.track[0].region_size, 32u * 250 + 800);
    EXPECT_EQ(mux_.track[1].region_size, 28u * 250 + 584);
    // A file too small for the rooms is refused.
    MP4MuxContext small;
    // 250000 samples would need an index area of 15001500 bytes, far above the 1048576 of the
    // file.
    ASSERT_EQ(MP4MuxInit(250000, 10, MP4MUX_MODE_RESERVED_INDEX, &small), 0);
    MP4MuxSetFile(fd_, size_, &small);
    EXPECT_EQ(MP4MuxComputeLayout(&small), MP4MUX_ERR_LAYOUT);
    EXPECT_EQ(MP4MuxSetFile(fd_, 0, &small), -1);
    MP4MuxDeinit(&small);
}

TEST_F(MuxTest, BatchAskForIndexAndRefusesMore)
{
    open_mux(100, 4, 8);
    EXPECT_EQ(put_video(0, true), 0);
    EXPECT_EQ(put_video(6000, false), 0);
    EXPECT_EQ(put_video(12000, false), 0);
    // The fourth sample is taken and completes the batch, so here the code means "write the index
    // now". The next put gets the same code for a unit that stays in the queue.
    EXPECT_EQ(put_video(18000, false), MP4MUX_ERR_BATCH);
    EXPECT_EQ(put_video(24000, false), MP4MUX_ERR_BATCH);   // not taken
    EXPECT_EQ(framebuf_count(&qv_), 1u);
    ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
    EXPECT_EQ(MP4MuxPutData(0, &mux_), 0);   // the waiting unit goes in
    // Four samples before the index write and the one that waited: the refused unit is neither
    // lost nor stored twice.
    EXPECT_EQ(mux_.track[0].samples, 5u);
}

TEST_F(MuxTest, DurationsJumpsAndLastSample)
{
    open_mux(100, 4, 8);
    // 6000, then equal times, then a jump of 3 s.
    put_video(0, true);
    put_video(6000, false);
    put_video(6000, false);
    ASSERT_EQ(put_video(6000 + 270000, false), MP4MUX_ERR_BATCH);
    ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
    // The steps are 6000, 0 and 270000 ticks. Zero and anything above 180000 become 3600, and the
    // last sample has no successor yet, so it gets 3600 too.
    EXPECT_EQ(durations(0), (std::vector<uint32_t>{6000, 3600, 3600, 3600}));
    // The next write gives the provisional last entry its true duration.
    put_video(6000 + 270000 + 6000, false);
    ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
    EXPECT_EQ(durations(0), (std::vector<uint32_t>{6000, 3600, 3600, 6000, 3600}));
    std::vector<uint8_t> d = file();
    // mdhd duration: the stts sum; tkhd: (sum + 3600) / 90 ms.
    uint32_t sum = 6000 + 3600 + 3600 + 6000 + 3600;
    uint64_t trak = mux_.track[0].region;
    // The region starts at the trak box: 8 bytes skip its header, and the duration is 28 bytes
    // into the tkhd box. The sum is 22800, so the field holds 26400 / 90 = 293 ms, rounded down.
    EXPECT_EQ(be32(d, trak + 8 + 28), (sum + 3600) / 90);
}

// The frames of a loaded machine arrive unevenly: in bursts, on one clock
// tick, even out of order, and across index writes. Whatever the pattern,
// every sample keeps a positive duration (so decode times rise strictly),
// a step of 0, backwards or above 2 s counts 3600 ticks, and an event mark
// stays on the "stts" timeline.
TEST_F(MuxTest, UnevenArrivalKeepsDecodeTimesRising)
{
    struct Case {
        const char *name;
        std::vector<uint64_t> pts;
        uint32_t batch;
        size_t marked;   // index of the marked frame
    };
    // The batch sizes place index writes at different points of each pattern, so a step is also
    // measured across a write. In the 2 s case the step of 180000 is kept and the next, 180001,
    // becomes 3600.
    const Case cases[] = {
        {"even 15 fps", {0, 6000, 12000, 18000, 24000, 30000, 36000}, 4, 3},
        {"bursts one tick apart", {0, 1, 12000, 12001, 12002, 30000, 30001, 42000}, 4, 4},
        {"two frames on one time", {0, 6000, 6000, 12000, 12000, 12000, 18000}, 4, 2},
        {"a frame stamped before the one ahead", {0, 6000, 5900, 12000, 11000, 18000}, 4, 3},
        {"one time across an index write", {0, 6000, 12000, 18000, 18000, 18000, 24000, 24000}, 4, 4},
        {"millisecond clock with jitter", {0, 5940, 6030, 12060, 12060, 17910, 24030, 24120}, 3, 5},
        {"gap of exactly 2 s and above it", {0, 180000, 360001, 366001, 366001}, 2, 2},
        {"long stall then a burst", {0, 6000, 906000, 906090, 906180, 912000}, 4, 3},
        {"batch of one", {0, 0, 0, 3000}, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_mux(100, c.batch, 8);
        for (size_t i = 0; i < c.pts.size(); i++) {
            int r = put_video(c.pts[i], i == 0 || i == c.marked, i == c.marked ? 1 : 0);
            // The frame that completes a batch has already been taken, so the index is written and
            // the loop moves on without putting it again.
            if (r == MP4MUX_ERR_BATCH)
                ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
            else
                ASSERT_EQ(r, 0);
        }
        // Writes what the last batch left over. When the frame count is a multiple of the batch,
        // nothing new is waiting and the call must still succeed.
        ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
        std::vector<uint32_t> got = durations(0);
        ASSERT_EQ(got.size(), c.pts.size());
        std::vector<uint32_t> want;
        for (size_t i = 0; i + 1 < c.pts.size(); i++) {
            uint64_t a = c.pts[i], b = c.pts[i + 1];
            // The order is tested before the subtraction, because the times are unsigned and a
            // backward step such as 6000 to 5900 would wrap to a huge value.
            want.push_back(b > a && b - a <= 180000 ? (uint32_t)(b - a) : 3600u);
        }
        want.push_back(3600);   // the last sample's until the next write
        EXPECT_EQ(got, want);
        uint64_t t = 0, mark_time = 0;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_GT(got[i], 0u) << "sample " << i + 1 << " at decode time " << t;
            // The mark's time is the sum of the durations before it, not the frame's own stamp.
            // For the frame stamped before the one ahead, that is 6000 + 3600 + 6100 = 15700
            // although the marked frame carries 12000.
            if (i == c.marked)
                mark_time = t;
            t += got[i];
        }
        std::vector<uint8_t> d = file();
        // The reserved area is 4 * M + 24 bytes: 8 bytes ahead of this box, 16 up to and including
        // its mark count, then 4 per mark.
        uint64_t stte = mux_.pos_d + 8;
        ASSERT_EQ(be32(d, stte + 12), 1u);
        EXPECT_EQ(be32(d, stte + 16), mark_time + 1);
        MP4MuxDeinit(&mux_);
        units_.clear();
        // The context, file and queue are shared by all cases, so each one has to start with an
        // empty queue.
        framebuf_reset(&qv_);
    }
}

TEST_F(MuxTest, SampleCapacityAndMarks)
{
    // The batch of 10 is larger than the number of samples put here, so no batch request can hide
    // the full code.
    open_mux(6, 10, 2);
    EXPECT_EQ(put_video(0, true, 1), 0);
    // The sample that uses up the room is still taken but already reports full; only the one after
    // it is refused. That is why the count below is 2 and not 1.
    EXPECT_EQ(put_video(6000, true, 1), MP4MUX_ERR_FULL);   // the 2nd of 2 marks
    EXPECT_EQ(put_video(12000, true, 1), MP4MUX_ERR_FULL);  // refused
    EXPECT_EQ(mux_.track[0].samples, 2u);
    // Only 2 of the 6 sample places are used, so this answer does not come from the sample count.
    EXPECT_EQ(MP4MuxIsFrameCountFull(1, &mux_), 1);
    MP4MuxDeinit(&mux_);
    open_mux(3, 10, 8);
    EXPECT_EQ(put_audio(0), 1);
    EXPECT_EQ(put_audio(3600), 1);
    EXPECT_EQ(put_audio(7200), MP4MUX_ERR_FULL);   // the N-th sample
    EXPECT_EQ(put_audio(10800), MP4MUX_ERR_FULL);
    EXPECT_EQ(mux_.track[1].samples, 3u);
}

TEST_F(MuxTest, DataLimitRefusesTheSample)
{
    open_mux(100, 50, 8);
    uint64_t room = mux_.pos_d - mux_.data_end;
    EXPECT_EQ(put_audio(0, (uint32_t)(room - 10)), 1);
    // Ten bytes would end exactly at the start of the reserved area, and even this exact fit is
    // refused.
    EXPECT_EQ(put_audio(3600, 10), MP4MUX_ERR_FULL);
    EXPECT_EQ(mux_.track[1].samples, 1u);
}

TEST_F(MuxTest, NoAudioTrackStaysEmpty)
{
    open_mux(100, 10, 8);
    put_video(0, true, 2);
    put_video(6000, false);
    put_video(12000, true, 1);
    ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
    std::vector<uint8_t> d = file();
    const MP4MuxTrack &a = mux_.track[1];
    EXPECT_EQ(std::string(d.begin() + mux_.pos_r + 4, d.begin() + mux_.pos_r + 8), "moov");
    // The audio tables are written with a count of zero, so the index is complete even though no
    // audio arrived.
    EXPECT_EQ(be32(d, a.pos_stsz + 16), 0u);
    EXPECT_EQ(be32(d, a.pos_stco + 12), 0u);
    // Event marks: 1 + the video time at the start of each marked sample,
    // its count times.
    uint64_t stte = mux_.pos_d + 8;
    ASSERT_EQ(be32(d, stte + 12), 3u);
    EXPECT_EQ(be32(d, stte + 16), 1u);
    EXPECT_EQ(be32(d, stte + 20), 1u);
    EXPECT_EQ(be32(d, stte + 24), 12001u);
    // The audio track gets the 1 ms empty edit.
    EXPECT_EQ(mux_.edts_size[1], 48u);
    EXPECT_EQ(mux_.edts_size[0], 36u);
}

TEST_F(MuxTest, LaterTrackGetsTheEmptyEdit)
{
    open_mux(100, 10, 8);
    put_audio(90000 * 10);
    put_video(90000 * 10 + 45000, true);   // video 500 ms later
    ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
    // The 45000 ticks between the two first samples are 45000 / 90 = 500 ms. The delay goes to the
    // track that starts later, and the earlier one gets none.
    EXPECT_EQ(mux_.delay_ms[0], 500u);
    EXPECT_EQ(mux_.delay_ms[1], 0u);
}

TEST_F(MuxTest, AudioOffWritesFFBytes)
{
    open_mux(100, 10, 8);
    MP4MuxSetAudioOff(1, &mux_);
    // Taken before the put, since the end of the data moves with each stored sample.
    uint64_t at = mux_.data_end;
    put_audio(0, 320);
    ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
    std::vector<uint8_t> d = file();
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + at, d.begin() + at + 320), std::vector<uint8_t>(320, 0xFF));
}

TEST_F(MuxTest, SamplesAreLengthPrefixedNalUnits)
{
    open_mux(100, 10, 8);
    uint64_t at = mux_.data_end;
    put_video(0, true, 0, 50);
    ASSERT_EQ(MP4MuxWriteIndex(&mux_), 0);
    std::vector<uint8_t> d = file();
    // SPS (22 bytes), PPS (4), slice (51).
    EXPECT_EQ(be32(d, at), 22u);
    EXPECT_EQ(d[at + 4], 0x67);
    // Each start code gives way to a 4-byte length, so the PPS length is at 4 + 22 = 26 and the
    // slice length at 26 + 4 + 4 = 34. The slice counts 51: its header byte and 50 of payload.
    EXPECT_EQ(be32(d, at + 26), 4u);
    EXPECT_EQ(be32(d, at + 34), 51u);
    EXPECT_EQ(mux_.track[0].pending, 0u);
    // open_mux sets no picture size; the writer takes it from the SPS of the key frame.
    EXPECT_EQ(mux_.width, 320u);
    EXPECT_EQ(mux_.height, 240u);
}

// ---------------------------------------------------------------- glue

std::vector<uint8_t> unit(uint64_t pts, uint32_t len, uint8_t kind)
{
    // The payload is padded to a multiple of 4, but the header stores the true length: 5 bytes
    // give a unit of 24 + 8 = 32. A reader has to round up to find the next unit.
    std::vector<uint8_t> u(24 + ((len + 3) & ~3u), 0);
    for (int i = 0; i < 8; i++)
        u[i] = (uint8_t)(pts >> (56 - 8 * i));
    u[8] = (uint8_t)(len >> 24);
    u[9] = (uint8_t)(len >> 16);
    u[10] = (uint8_t)(len >> 8);
    u[11] = (uint8_t)len;
    u[12] = kind;
    return u;
}

TEST(Mp4StorageUnits, WalkTable)
{
    // Both units take 32 bytes, so the block has 64 and the second header begins at 32.
    std::vector<uint8_t> blk = unit(1, 5, 0);
    std::vector<uint8_t> second = unit(2, 8, 1);
    blk.insert(blk.end(), second.begin(), second.end());
    struct Case {
        uint32_t total;
        int want[3];
    } cases[] = {
        {(uint32_t)blk.size(), {1, 1, 0}},
        {(uint32_t)blk.size() - 1, {1, -1, -1}},   // second payload cut
        {24 + 8 + 10, {1, -1, -1}},                // second header cut
        {23, {-1, -1, -1}},                        // first header cut
        {0, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        Mp4StorageBlock b = {blk.data(), c.total};
        uint32_t off = 0;
        for (int k = 0; k < 3; k++) {
            Mp4StorageUnit u;
            int r = mp4_storage_next_unit(&b, &off, &u);
            EXPECT_EQ(r, c.want[k]) << "total " << c.total << " step " << k;
            // After the end (0) or an error (-1) the walk is over, so the later entries of a row
            // are not compared.
            if (r != 1)
                break;
            EXPECT_LE(u.payload + u.length, blk.data() + c.total);
        }
    }
    // The second unit starts at the padded offset.
    Mp4StorageBlock b = {blk.data(), (uint32_t)blk.size()};
    uint32_t off = 0;
    Mp4StorageUnit u;
    ASSERT_EQ(mp4_storage_next_unit(&b, &off, &u), 1);
    EXPECT_EQ(off, 32u);
    ASSERT_EQ(mp4_storage_next_unit(&b, &off, &u), 1);
    EXPECT_EQ(u.pts_us, 2u);
    EXPECT_EQ(u.kind, 1);
    EXPECT_EQ(u.length, 8u);
}

} // namespace

namespace {

// The glue on sparse files of 20 MiB under a camera root.
class GlueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/orva-glue-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        orva_set_root(root_.c_str());
        std::filesystem::create_directories(root_ + "/card");
        for (const char *n : {"/card/a.mp4", "/card/b.mp4"}) {
            std::ofstream(root_ + n).put('\0');
            std::filesystem::resize_file(root_ + n, 20u << 20);
        }
        ASSERT_EQ(mp4_storage_context_init(), 0);
        // The size given to the glue matches the length of the files made above, from which the
        // tests compute their positions.
        mp4_storage_set_file_size(20u << 20);
    }
    void TearDown() override
    {
        mp4_storage_context_deinit();
        orva_set_root(nullptr);
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

std::vector<uint8_t> video_unit(uint64_t pts_us, uint8_t frame_type, uint32_t slice)
{
    // Each type but 2 gets parameter sets and an IDR slice, so type 4 is built like an ordinary
    // key frame.
    std::vector<uint8_t> au = access_unit(frame_type != 2, slice);
    std::vector<uint8_t> u = unit(pts_us, (uint32_t)au.size(), 0);
    u[13] = frame_type;
    memcpy(u.data() + 24, au.data(), au.size());
    return u;
}

TEST_F(GlueTest, FirstFrameDropsEarlierAudioAndKinds)
{
    ASSERT_EQ(mp4_storage_mp4_init(8, "/card/a.mp4", 0), 0);
    EXPECT_TRUE(mp4_storage_is_open());
    // A second init while open keeps the file.
    EXPECT_EQ(mp4_storage_mp4_init(8, "/card/b.mp4", 0), 0);
    std::vector<uint8_t> v, a;
    for (auto u : {video_unit(1000000, 1, 40), video_unit(1066666, 2, 20), video_unit(1133333, 4, 20)})
        v.insert(v.end(), u.begin(), u.end());
    // Audio from 0.9 s: the units before the first frame are not written.
    for (uint64_t t = 900000; t < 1200000; t += 40000) {
        std::vector<uint8_t> u = unit(t, 320, 1);
        a.insert(a.end(), u.begin(), u.end());
    }
    Mp4StorageBlock vb = {v.data(), (uint32_t)v.size()}, ab = {a.data(), (uint32_t)a.size()};
    ASSERT_EQ(mp4_storage_save_mp4(&vb, &ab, 2), 0);
    // Saving a block does not write the index; the flag rises with the explicit write and stays up
    // until it is cleared.
    EXPECT_EQ(mp4_storage_index_written(), 0);
    ASSERT_EQ(mp4_storage_write_index(), 0);
    EXPECT_EQ(mp4_storage_index_written(), 1);
    mp4_storage_clear_index_written();
    EXPECT_EQ(mp4_storage_index_written(), 0);
    std::ifstream in(root_ + "/card/a.mp4", std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint64_t r = d.size() - (60ull * MP4_STORAGE_N + 1500);
    std::string text(d.begin() + (long)r, d.end());
    auto count_of = [&](const char *box, size_t from, uint32_t at) {
        // The search finds the box type, which follows the 4-byte size, so the box itself starts 4
        // bytes earlier.
        size_t p = text.find(box, from);
        EXPECT_NE(p, std::string::npos) << box;
        return std::make_pair(p, be32(d, r + p - 4 + at));
    };
    auto vstsz = count_of("stsz", 0, 16);
    // Video is the first track in the index, so the search for the audio box resumes behind the
    // video one.
    auto astsz = count_of("stsz", vstsz.first + 4, 16);
    auto vstss = count_of("stss", 0, 12);
    EXPECT_EQ(vstsz.second, 3u);
    EXPECT_EQ(astsz.second, 5u);   // 0.9, 0.94 and 0.98 s dropped
    EXPECT_EQ(vstss.second, 2u);   // the virtual I frame is a key frame
    // The events start at the block's first key frame only: 2 marks.
    const uint64_t dpos = r - (4 * 8 + 24);
    EXPECT_EQ(be32(d, dpos + 8 + 12), 2u);
}

TEST_F(GlueTest, RoomForTheNextBlock)
{
    ASSERT_EQ(mp4_storage_mp4_init(8, "/card/b.mp4", 1), 0);
    std::vector<uint8_t> v = video_unit(1000000, 1, 40);
    Mp4StorageBlock vb = {v.data(), (uint32_t)v.size()};
    ASSERT_EQ(mp4_storage_save_mp4(&vb, nullptr, 0), 0);
    // D of a 20 MiB file; a block that would leave less than 128 KiB is refused.
    const uint64_t end = mp4_storage_data_end();
    const uint64_t dpos = (20u << 20) - (60ull * MP4_STORAGE_N + 1500) - (4 * 8 + 24);
    const uint32_t room = (uint32_t)(dpos - end);
    // This block would leave 200 KiB and passes; the next would leave 100 KiB and is refused.
    EXPECT_EQ(mp4_storage_check_file_size(1, room - 200 * 1024), 0);
    EXPECT_EQ(mp4_storage_check_file_size(1, room - 100 * 1024), 1);
    // One frame is already stored, so N more would exceed the room although 10 bytes would fit.
    EXPECT_EQ(mp4_storage_check_file_size(MP4_STORAGE_N, 10), 1);   // frame count
    mp4_storage_close();
    EXPECT_EQ(mp4_storage_check_file_size(1, 1u << 30), 0);   // no file open
}

} // namespace
