// Shared helpers of the transport-stream tests: a temporary folder, real
// media made by ffmpeg, a packer run over video access units and G.711
// frames, and an independent reader of TS packets for checking fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streaming/ts/ts_mux.h"

using Bytes = std::vector<uint8_t>;

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The root every test of the process runs under (ORVA_ROOT of the code).
const std::string &test_root();

// Runs a command line (its stdout is returned); *rc gets the exit status.
std::string run(const std::string &cmd, int *rc = nullptr);
Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &data);
std::string hex(const uint8_t *p, size_t n);

// 320x240 H.264 from testsrc, 25 frames per second, a key frame every
// `gop` frames and no B-frames (as the camera's encoder delivers it).
Bytes make_h264(const TempDir &dir, int frames, int gop = 10);
// 8 kHz A-law of a 1 kHz tone.
Bytes make_alaw(const TempDir &dir, double seconds);
// Splits an Annex B stream into access units.
std::vector<Bytes> access_units(const Bytes &es);
bool is_idr(const Bytes &au);

// One frame as handed to the packer.
struct MuxFrame {
    bool audio;
    bool key;
    uint64_t time_ms;
    int64_t key_time;
    Bytes data;
};
// Video every 40 ms, audio in frames of `audio_frame` bytes every
// audio_frame / 8 ms, in time order; key frames get the time value
// 1,700,000,000 + their index.
std::vector<MuxFrame> schedule(const std::vector<Bytes> &video, const Bytes &alaw, uint32_t audio_frame = 160);
// Packs the frames with one package and the given output limit, calling
// again while bytes are left; `calls` gets the TS bytes of each call.
Bytes mux(const std::vector<MuxFrame> &frames, int32_t out_limit = 0, std::vector<uint32_t> *calls = nullptr,
          int codec = 0);

// ffprobe's compact lines of streams, packets or frames (program listings
// left out).
std::vector<std::string> ffprobe_streams(const std::string &path, const std::string &args);
// The bytes of every packet of one stream as ffprobe reads them.
Bytes ffprobe_packet_data(const std::string &path, int stream);

// An independent reading of a TS packet.
struct TsPacketView {
    size_t index;
    bool pusi;
    uint16_t pid;
    uint8_t cc;
    uint8_t afc;
    int af_len;          // -1: none
    bool has_pcr;
    uint64_t pcr_base;
    const uint8_t *payload;
    int payload_len;
};
std::vector<TsPacketView> packets_of(const Bytes &ts);
// The PES payloads of one PID (headers removed), and their PTS.
struct PesView {
    uint8_t stream_id;
    uint16_t pes_len;
    int64_t pts;
    Bytes payload;
};
std::vector<PesView> pes_of(const Bytes &ts, uint16_t pid);
