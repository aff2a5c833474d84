// The session description (RFC 4566) that DESCRIBE returns: one video
// medium with H.264 (RFC 6184) or H.265 (RFC 7798) parameters and one audio
// medium, with the track controls "track1" and "track2" that SETUP names.
//
// Each RTSP session owns one SdpContext; the RTSP module copies the media
// information of the requested stream into it. The description context does
// not lock: it belongs to its session, on the transmit thread.
#pragma once

#include <stdint.h>

#include "media/media/bytebuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDP_PARAM_SETS_LEN 128
#define SDP_CODEC_NAME_LEN 16
#define SDP_OUT_LEN 1024

// Media information of one source: what the description needs of it.
typedef struct RtspMediaInfo {
    char video_codec[SDP_CODEC_NAME_LEN];   // "H264", "H265", or empty without video
    uint32_t video_clock;
    // Length-prefixed NAL units (big-endian 32-bit length, then the bytes):
    // H.264 SPS and PPS, H.265 VPS, SPS and PPS, from the latest key unit.
    uint8_t param_sets[SDP_PARAM_SETS_LEN];
    char audio_codec[SDP_CODEC_NAME_LEN];   // "PCMA", "PCMU", "AAC", or empty
    uint32_t audio_clock;
    uint32_t audio_channels;
} RtspMediaInfo;

enum { SDP_VIDEO_H264 = 0, SDP_VIDEO_H265 = 1 };
enum { SDP_AUDIO_ALAW = 6, SDP_AUDIO_ULAW = 7 };

typedef struct SdpContext {
    RtspMediaInfo media;
    uint32_t video_kind;
    uint32_t audio_kind;
    uint32_t video_pt;
    uint32_t audio_pt;
    int32_t audio_track;
    int32_t video_track;
    const char *server_ip;
    const char *multicast_addr;
    uint32_t video_multicast_port;
    uint32_t audio_multicast_port;
} SdpContext;

// Defaults: video clock 90000, audio clock 48000, 2 channels, video payload
// type 96, audio 14, tracks -1, the rest zero. 0 / -1.
int SDPInit(SdpContext *ctx);
int SDPSetServerIP(SdpContext *ctx, const char *ip);
int SDPSetMultiCastConfig(SdpContext *ctx, const char *addr, uint32_t video_port, uint32_t audio_port);
// Writes the description into `out` (SDP_OUT_LEN bytes) from its position.
// Its length; 0 after a failure (the lines written so far stay in out). The
// session name carries the manufacturer of "/device_info/info".
int SDPEncode(SdpContext *ctx, int multicast, ByteBuf *out);
// Copies a NAL unit writing each 00 00 03 as 00 00; `out` holds `len`
// bytes. The copied length (0 for a bad argument).
uint32_t sdp_remove_emulation_prevention(uint8_t *out, const uint8_t *in, uint32_t len);

#ifdef __cplusplus
}
#endif
