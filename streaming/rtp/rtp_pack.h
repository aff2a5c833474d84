// The RTP packetiser: turns the units of a stream buffer into RTP packets.
// H.264 and H.265 access units become single-NAL-unit packets and
// fragmentation units (RFC 6184 FU-A, RFC 7798 FU); G.711 frames become one
// packet each (RFC 3551 payload types 8 and 0).
//
// One package per (stream id, codec code) holds the RTP state of that stream
// (SSRC, sequence number, timestamp), a queue of the NAL units of the current
// unit and the packet being built. Packages live in one process-wide list
// that is created on first use and never shrinks, so a stream's sequence
// numbers and SSRC carry on across clients and units.
//
// Nothing is copied for video: queue entries and packet payloads point into
// the unit, which the transmit layer keeps alive until every endpoint is done
// with it. A unit is split once however many endpoints replay it.
//
// Everything here runs on the transmit thread and does not lock.
//
// The transmit layer's packing callbacks are thin wrappers over this:
// prepare = rtp_pack_prepare_unit with the stream's id, current unit and
// codec (audio 0 for video streams, 1 for the audio stream); next packet =
// rtp_pack_next; key unit = rtp_pack_unit_has_param_sets.
#pragma once

#include <stdint.h>

#include "media/avdm/avdm_reader.h"
#include "media/media/bytebuf.h"
#include "media/media/frame_queue.h"
#include "streaming/rtp/rtp_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

// Codec codes, as the stream buffers give them.
enum {
    RTP_CODEC_H264 = 0,
    RTP_CODEC_H265 = 1,
    RTP_CODEC_OTHER_VIDEO = 2,
    RTP_CODEC_G711A = 6,
    RTP_CODEC_G711U = 7,
};

enum { RTP_MEDIA_VIDEO = 0, RTP_MEDIA_AUDIO = 1, RTP_MEDIA_OTHER = 2 };

enum { RTP_PT_PCMU = 0, RTP_PT_PCMA = 8, RTP_PT_DYNAMIC_VIDEO = 96 };

// NAL units of one unit the queue holds (one fewer than its slots).
#define RTP_PACK_MAX_NALS 19
// Size limits of single packets and fragments (packet = header + payload).
#define RTP_PACK_SINGLE_MAX 1424
#define RTP_PACK_H264_FU_MAX 1422
#define RTP_PACK_H265_FU_MAX 1421
// NAL units up to this length, start code included, go in one packet.
#define RTP_PACK_NAL_SINGLE_LIMIT 1428

// Results of rtp_pack_data_build_frame.
enum { RTP_PACK_LAST = 0, RTP_PACK_MORE = 2 };

typedef struct RtpPackage {
    uint32_t state;          // 1 once initialised
    uint32_t media;          // RTP_MEDIA_*
    RtpPacket packet;        // the packet being built
    FrameQueue es;           // record-only: the NAL units (or the audio frame) of the current unit
    uint16_t seq0;
    uint64_t nal_ts;         // media-clock time of the NAL unit being packed
    uint32_t prepared;       // the head NAL unit has been examined
    uint8_t marker_pt;       // bit 7 marker, bits 0-6 payload type
    uint16_t seq;            // next sequence number
    uint32_t rtp_ts;
    uint32_t ssrc;
    uint32_t csrc_count;
    // The head NAL unit, seen as a 4-byte start code followed by the NAL;
    // nal_off counts from that start code.
    uint32_t nal_len;
    uint32_t nal_off;
    const uint8_t *nal_data;
    uint32_t fragmenting;
    uint8_t nal_type;
    uint8_t nal_hdr0;        // H.264 header byte
    uint16_t nal_hdr;        // H.265 two-byte header
    uint32_t last_start;
    uint32_t fu_start;
    uint32_t fu_end;
    uint32_t nal_index;      // NAL units consumed from the current unit
    uint32_t prev_nal_index;
    AvdmUnitDesc last_unit;
    uint32_t codec;          // the current unit's codec code
    uint32_t unit_has_key;   // the unit holds an IDR or parameter-set NAL unit
    uint32_t saved_seq;      // parked by the catch-up callbacks; cleared with every unit
    uint32_t clock;          // media clock of the current unit
    // Audio converted from the captured rate to 8000 Hz lives here until the
    // next unit.
    uint8_t *audio_buf;
    uint32_t audio_cap;
} RtpPackage;

// The package of (stream id, codec); a new one is created (media kind from
// the codec; audio packages start as A-law at 8000 Hz) and put at the head of
// the list when there is none. Null only when memory runs out.
RtpPackage *rtp_pack_find_package(int stream_id, uint32_t codec, int audio);
// Initialises a package for `codec` with the media clock `clock` (0: the
// video clock 90000): random SSRC and first sequence number, payload type,
// an empty record-only queue, a header buffer of RTP_HEADER_BUF_LEN bytes.
int rtp_pack_init_package(RtpPackage *pkg, uint32_t codec, uint32_t clock);
// Frees every package (tests; the process keeps its packages until exit).
void rtp_pack_release_all(void);

// Prepares `unit` (its 24-byte unit header, then the payload) for packing.
// A unit equal to the last one prepared (data, pts and size) is left as it
// is. Video is split into its NAL units; audio becomes one frame, converted
// to 8000 Hz when the configured rate is a multiple of it (below). 0, or -1
// for a bad unit or an unknown video codec.
int rtp_pack_set_package_params(RtpPackage *pkg, const AvdmUnitDesc *unit, uint32_t codec, int audio);
// Finds the package of the stream (rtp_pack_find_package) into *slot and
// prepares the unit in it. 0 or -1 ("[RTSP]prepare rtp package info failed").
int rtp_pack_prepare_unit(RtpPackage **slot, int stream_id, const AvdmUnitDesc *unit, uint32_t codec, int audio);

// Examines the head NAL unit of the queue: fragmentation, offsets, type.
// 0, or -1 for an empty queue or a NAL type that is not sent.
int rtp_pack_prepare_nalu(RtpPackage *pkg);
// Builds the next packet into pkg->packet. RTP_PACK_MORE while more packets
// of the unit follow, RTP_PACK_LAST for the last one (or when nothing is
// left), -1 when the unit's last NAL units could not be sent. A NAL unit that
// cannot be sent is dropped and the next one is built in the same call; when
// no packet was built the packet's header and payload are null, so the send
// path drops it.
int rtp_pack_data_build_frame(RtpPackage *pkg);
// The same through a pointer to the built packet: 0 for the last packet of
// the unit, -2 while more follow, -1 without a package or when nothing was
// built.
int rtp_pack_next(RtpPackage *pkg, RtpPacket **packet);

// Repositions a package inside its current unit for an endpoint that resumes
// a partly sent unit: the unit is split again, `nal_index` NAL units are
// passed over, the next one is examined and, when `nal_off` lies inside it,
// packing resumes there with the given fragment-start state. The sequence
// number becomes `seq`. 0, or -1 when the unit cannot be split again.
int rtp_pack_reposition(RtpPackage *pkg, uint16_t seq, uint32_t nal_index, uint32_t nal_off, uint32_t fu_start);

// 1 when the unit holds an H.264 SPS or PPS or an H.265 VPS, SPS or PPS.
int rtp_pack_unit_has_param_sets(const AvdmUnitDesc *unit, uint32_t codec);
// Appends every parameter-set NAL unit of the unit to `out` as a big-endian
// 32-bit length and the NAL bytes. 0 when any was written, -1 otherwise.
int rtp_pack_get_param_sets(const AvdmUnitDesc *unit, ByteBuf *out, uint32_t codec);

// The sample rate of the captured audio (the codec code is kept as well but
// each unit brings its own). 0.
int rtp_pack_set_audio_config(uint32_t rate, uint32_t codec);

// What the audio packets of a capture in `codec` carry at the configured
// rate, for the description to announce: the encoding name ("PCMA" or
// "PCMU"), its clock rate and payload type. Captures at a multiple of 8000 Hz
// (up to 48000) are sent as A-law at 8000 Hz; captures at 8000 Hz go out as
// captured; any other rate goes out as captured at its own clock. 0, or -1
// for a code that is not G.711.
int rtp_pack_get_audio_format(uint32_t codec, const char **name, uint32_t *clock, uint8_t *payload_type);

// The RTP time of a presentation time in microseconds at `clock` Hz:
// whole seconds x clock + milliseconds x (clock / 1000).
uint64_t rtp_pack_timestamp(uint64_t pts_us, uint32_t clock);

#ifdef __cplusplus
}
#endif
