// Fixture of the capture tests: a fresh media interface on a temporary camera
// root, a data store holding the tuning sections the capture layer reads, the
// message bus and event loop, and helpers that collect what the stream
// callbacks receive and run real peers (ffprobe, ffmpeg) over it.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media/avdc/avdc.h"

namespace captest {

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the data store; `skip_module` leaves one of the tuning modules out.
    void use_store(const char *skip_module = nullptr);
    // Sensor modes for the next pipeline start ("WxH@FPS,...").
    void sensor_modes(const char *modes);
    // avdc_load with the store built; the test fails unless it returns `want`.
    void load(int want = 0);

    // Runs the event loop for about `ms` milliseconds (message handlers).
    void pump(int ms);
    // Polls `cond` up to `ms` milliseconds, pumping the loop meanwhile.
    bool wait_for(const std::function<bool()> &cond, int ms);

    static int count_logs(const std::string &needle);
    static void clear_logs();

    std::string path(const std::string &rel) const { return root_ + "/" + rel; }

    std::string root_;
    bool store_ = false;
    bool loaded_ = false;
};

// What a video callback received, copied.
struct VideoFrame {
    uint64_t pts;
    uint32_t type;
    uint32_t packs;
    std::vector<uint8_t> data;
};

struct VideoSink {
    std::mutex mu;
    std::vector<VideoFrame> frames;
    std::atomic<uint32_t> count{0};
    static int callback(void *user, const AvdcVideoFrame *f);
    std::vector<VideoFrame> take();
    size_t size();
};

struct AudioSink {
    std::mutex mu;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> pts;
    std::atomic<uint32_t> frames{0};
    static int callback(void *user, const AvdcAudioFrame *f);
    std::vector<uint8_t> take();
};

AvdcVideoAttr video_attr(uint32_t id, uint32_t w, uint32_t h, uint32_t fps, uint32_t codec, uint32_t kbps,
                         VideoSink *sink);
AvdcAudioAttr audio_attr(uint32_t id, uint32_t codec, uint32_t rate_code, AudioSink *sink);

// Writes the packs of `frames` one after the other.
void write_file(const std::string &file, const std::vector<VideoFrame> &frames);
std::vector<uint8_t> read_file(const std::string &file);

// Runs a program (argument list, no shell); standard output is returned,
// standard error stored in *err, the exit status in *status.
std::string run(const std::vector<std::string> &argv, int *status = nullptr, std::string *err = nullptr,
                const std::string &input = "");

struct ProbedFrame {
    int key;
    int width, height;
    std::string pict_type;
};
// ffprobe -show_frames of the first video stream of a raw file (`format` h264, hevc ...).
std::vector<ProbedFrame> probe_frames(const std::string &file, const std::string &format);
// ffprobe -show_streams of the first video stream, as key=value pairs.
std::map<std::string, std::string> probe_stream(const std::string &file, const std::string &format);

// Frequency of a tone by its zero crossings, and its peak.
double tone_hz(const std::vector<int16_t> &samples, uint32_t rate);
int peak(const std::vector<int16_t> &samples);

// Names of this process's threads.
std::vector<std::string> thread_names();

} // namespace captest
