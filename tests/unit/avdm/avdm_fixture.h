// Shared fixture of the stream-buffer tests: a temporary root with its own
// bus and (on request) data store, a stand-in source per stream that hands
// back the frame callback the buffer installed, and frames whose payload
// names them, so a reader can tell which frame it got and that it is intact.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/avdm/avdm.h"

// What the buffers asked of the source of one stream id.
struct FakeSource {
    int created = 0, started = 0, stopped = 0, exited = 0, freed = 0, reconfigs = 0, idr = 0, set_attrs = 0;
    AvdcVideoAttr vattr{};
    AvdcAudioAttr aattr{};
    int start_result = 0;
    int reconfig_result = 0;
};
extern FakeSource g_sources[AVDC_STREAM_COUNT];
extern const AvdmSourceOps k_fake_source_ops;

// A frame as pushed: its serial number (the first 4 payload bytes, big-endian)
// and the rest a pattern derived from it.
struct Pushed {
    uint32_t serial;
    uint32_t len;
    uint64_t pts;
    uint32_t type;
};

class AvdmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers and fills "/avts/avdm_pre_sec" and "/zt_manage/factory_mode";
    // without it the buffers find neither section (their defaults apply).
    void use_store(uint8_t pre_main, uint8_t pre_minor, uint8_t pre_audio, uint32_t factory = 0);

    static AvdcVideoAttr video_attr(int index, uint32_t max_bitrate = 0, uint32_t fps = 25);
    static AvdcAudioAttr audio_attr();
    // Creates and starts buffer `index`.
    void open_video(int index, uint32_t max_bitrate = 0, uint32_t fps = 25);
    void open_audio();

    // Pushes a frame through the callback the buffer gave its source; the
    // result is the callback's. Payload: `len` bytes (at least 8), split
    // into `packs` packs.
    int push_video(int index, uint32_t type, uint32_t len, uint64_t pts, int packs = 1);
    int push_audio(uint32_t len, uint64_t pts);
    // A GOP: one key frame and `p` predicted frames, `step` microseconds apart
    // from `*pts` (advanced). Returns the number of frames refused.
    int push_gop(int index, uint32_t p, uint32_t len, uint64_t *pts, uint64_t step = 40000);

    std::vector<Pushed> pushed;      // every frame handed to a callback
    uint32_t next_serial = 1;
    std::string root_;
    bool store_ = false;

public:
    // The same without bookkeeping, for writer threads of their own.
    static int raw_video(int index, uint32_t serial, uint32_t type, uint32_t len, uint64_t pts, int packs = 1);
    static int raw_audio(uint32_t serial, uint32_t len, uint64_t pts);

    static std::vector<uint8_t> payload_of(uint32_t serial, uint32_t len);
    // Checks a unit handed to a reader: header, length and payload pattern.
    // Returns the serial, or -1 when anything is off.
    static int64_t check_unit(const AvdmUnitDesc &d);

    static std::vector<std::string> logs;
    static int count_logs(const std::string &needle);
};
