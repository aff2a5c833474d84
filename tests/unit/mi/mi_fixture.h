// Test fixture of the media interface: a fresh media system on a temporary
// camera root, the usual pipeline (sensor -> VIF -> VPE) and helpers that
// run real peers (ffprobe, ffmpeg) over what comes out.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform/mi/mi.h"

namespace mitest {

class MiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sensor pad 0 at w x h, `fps` frames per second, into VIF 0 and VPE
    // channel 0 (started), as the media code sets it up.
    void pipeline_up(uint32_t w, uint32_t h, uint32_t fps);
    // Encoder channel `chn` fed from VPE port `port` at w x h.
    void add_venc(uint32_t chn, uint32_t port, uint32_t type, uint32_t w, uint32_t h, uint32_t fps, uint32_t gop,
                  uint32_t rc_mode, uint32_t bitrate);
    // Scaler channel `chn` fed from VPE port `port` (w x h) with output ow x oh.
    void add_divp(uint32_t chn, uint32_t port, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, uint32_t fps);

    std::string path(const std::string &name) const { return root_ + "/" + name; }

    std::string root_;
    uint32_t sensor_fps_ = 0;
};

struct Frame {
    uint64_t seq;
    uint64_t pts_us;
    uint32_t key;
    uint32_t packs;
    uint32_t bytes;
    uint32_t width, height;
    uint32_t first_nal[2];
};

// Fetches frames of an encoder channel for `seconds` (or until `max_frames`),
// waiting on its descriptor; appends all packs to `file` when not empty.
std::vector<Frame> collect(uint32_t chn, double seconds, const std::string &file, size_t max_frames = 100000);
// One frame, waiting up to `timeout_ms`; false when none came.
bool fetch_one(uint32_t chn, int timeout_ms, Frame *out, std::vector<uint8_t> *bytes = nullptr);

// Runs a command (argument list, no shell) and returns its standard output;
// *status gets the exit status.
std::string run(const std::vector<std::string> &argv, int *status = nullptr, std::string *err = nullptr);

// ffprobe -show_streams of the first video stream, as key=value pairs.
std::map<std::string, std::string> probe_stream(const std::string &file, bool count_frames = true);
// (key_frame, pict_type, width, height) of each frame, from ffprobe -show_frames.
struct ProbeFrame {
    int key;
    char type;
    int width, height;
};
std::vector<ProbeFrame> probe_frames(const std::string &file);
// What `ffmpeg -v error -i FILE -f null -` prints (empty when clean).
std::string decode_errors(const std::string &file);

// Sets up an MI_MOD_* address.
inline mi_chn_port_t port(uint32_t module, uint32_t dev, uint32_t chn, uint32_t p)
{
    return mi_chn_port_t{module, dev, chn, p};
}

} // namespace mitest
