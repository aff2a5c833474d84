// Looking into H.264 and H.265 elementary streams (Annex B byte streams with
// start codes, as the encoders deliver them) and into AAC ADTS frames: start
// code scans, NAL lists of an access unit, key-frame tests, sequence
// parameter sets, and the splitting of frame-queue entries for RTP, MP4 and
// MPEG-TS. Syntax element names are those of ITU-T H.264 and H.265.
//
// The same code reads streams from SD-card files and from peers, so every
// scan and every parse stays inside the bytes it is given: a cut NAL unit or
// a short parameter set is an error, never a read past the end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/media/bitreader.h"
#include "media/media/frame_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NAL_CODEC_H264 100
#define NAL_CODEC_H265 101
#define NAL_CODEC_AAC 200

// Results of the parameter-set parsers.
#define SPS_ERR_NOT_SPS (-100)     // the NAL type is not an SPS
#define SPS_ERR_NO_DATA (-101)     // no reader, or a reader without data
#define SPS_ERR_TRUNCATED (-102)   // the parameter set ends before its last field
#define SPS_ERR_RANGE (-103)       // a field outside the range the standard allows

// At most this many entries in a NAL list.
#define NAL_LIST_MAX 8
// Short-term reference picture sets an H.265 SPS may carry.
#define HEVC_MAX_ST_RPS 64

// ------------------------------------------------------------ start codes
// A start code is 00 00 01; offsets 0 to length - 4 are tried, so a start
// code is always followed by at least one byte.

int h264_first_nal_ref(const uint8_t *data, uint32_t length);    // header byte, 0 when none
int h264_first_nal_type(const uint8_t *data, uint32_t length);   // header & 0x1F, 0 when none
int hevc_first_nal_type(const uint8_t *data, uint32_t length);   // (header & 0x7F) >> 1, 0 when none
// The two header bytes as a big-endian u16; 0 when there is no start code or
// the second header byte is not there.
uint32_t hevc_first_nal_header(const uint8_t *data, uint32_t length);
// From offset `from`: the type of the next NAL and, in *header_off, the
// offset of its header byte; -1 when there is none.
int h264_find_nal(const uint8_t *data, uint32_t length, uint32_t from, uint32_t *header_off);
int hevc_find_nal(const uint8_t *data, uint32_t length, uint32_t from, uint32_t *header_off);

// Copies a NAL unit into `dst` (room for src_len bytes; dst may be src)
// dropping the 03 of every 00 00 03; the last three bytes are copied as they
// are. 0, -1 on null arguments.
int nal_unescape_rbsp(uint8_t *dst, uint32_t *out_len, const uint8_t *src, uint32_t src_len);

// ------------------------------------------------------ parameter sets
// The parsers start at the NAL header of an unescaped NAL unit and read the
// whole parameter set, up to its stop bit.

typedef struct H264SpsInfo {
    BitReader *reader;
    uint32_t width;    // luma pixels, cropping applied
    uint32_t height;
    uint32_t profile_idc;
    uint32_t constraint_flags;   // constraint_set0..5 and the two reserved bits
    uint32_t level_idc;
    uint32_t sps_id;
    uint32_t chroma_format_idc;
    uint32_t bit_depth_luma_minus8;
    uint32_t bit_depth_chroma_minus8;
    uint32_t frame_mbs_only_flag;
} H264SpsInfo;

typedef struct HevcSpsInfo {
    BitReader *reader;
    uint32_t num_short_term_ref_pic_sets;
    uint32_t num_delta_pocs[HEVC_MAX_ST_RPS];
    uint32_t sps_max_sub_layers_minus1;
    uint32_t pic_width_in_luma_samples;    // conformance window not applied
    uint32_t pic_height_in_luma_samples;
    uint32_t min_spatial_segmentation_idc;
    uint32_t chroma_format_idc;
    uint32_t bit_depth_luma_minus8;
    uint32_t bit_depth_chroma_minus8;
    // general profile_tier_level, as an MP4 sample description needs it
    uint32_t general_profile_space;
    uint32_t general_tier_flag;
    uint32_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags;   // 48 bits
    uint32_t general_level_idc;
    uint32_t conf_win_left_offset;   // in chroma sample units, as coded
    uint32_t conf_win_right_offset;
    uint32_t conf_win_top_offset;
    uint32_t conf_win_bottom_offset;
} HevcSpsInfo;

// 0, or one of the SPS_ERR_ codes. The results are written only on success.
int h264_parse_sps(H264SpsInfo *ctx);
int hevc_parse_sps(HevcSpsInfo *ctx);
// The same from an escaped NAL unit (header first, no start code).
int h264_parse_sps_nal(const uint8_t *nal, uint32_t length, H264SpsInfo *info);
int hevc_parse_sps_nal(const uint8_t *nal, uint32_t length, HevcSpsInfo *info);

// ---------------------------------------------------------- NAL lists
// Lists the NAL units of an access unit from the buffer start: offset of the
// header, length without start code, type. With `all` 0 the list stops at
// the first slice (H.265: TRAIL_N, TRAIL_R, RASL_N or a key picture). H.264
// lists every NAL, typed 1 or 5 to 8, otherwise 31; H.265 lists VPS, SPS,
// PPS, prefix SEI, TRAIL_R and the key pictures (hevc_nal_is_key) only.
// 0, or -1 when there is no start code or more than NAL_LIST_MAX entries.
int h264_split_nal_units(const uint8_t *buf, uint32_t length, int all, uint32_t *offsets,
                         uint32_t *lengths, int *types, int *count);
int hevc_split_nal_units(const uint8_t *buf, uint32_t length, int all, uint32_t *offsets,
                         uint32_t *lengths, int *types, int *count);

// Byte length of the first access unit of an Annex B stream (its start
// codes included; the next access unit begins with its own), the whole
// length when no second one begins, -1 when there is no start code.
int64_t nal_access_unit_length(const uint8_t *data, uint32_t length, int codec);

// ---------------------------------------------------- frame-queue helpers

enum nal_kind {
    NAL_KIND_OTHER = 0,
    NAL_KIND_SPS = 1,
    NAL_KIND_PPS = 2,
    NAL_KIND_AUD = 3,
    NAL_KIND_SEI = 4,
    NAL_KIND_VPS = 5,
};
// Kind of the first NAL of the oldest entry; *data is set to its header and
// *length to its length (trailing zero bytes left out); null and 0 when none.
int frame_get_nal_type(const uint8_t **data, uint32_t *length, int codec, const FrameQueue *q);
// 1 when the first `length` bytes of the entry in `slot` hold a key-frame
// slice before any other slice (H.264 IDR with nal_ref_idc; H.265 random
// access picture: BLA, IDR or CRA, types 16 to 21).
int frame_is_keyframe(uint32_t slot, uint32_t length, int codec, const FrameQueue *q);

// Splits the newest entry (one access unit of `length` bytes) in place:
// mode 0 closes it; mode 2 (H.264) first drops what precedes the first slice;
// mode 1 gives each leading parameter NAL an entry of kind 1 and the slices
// one of kind 0. 0, or -1 when the queue has no entry or no room for the
// entries.
int nal_split_access_unit(int mode, uint32_t length, int codec, FrameQueue *q);
// Splits the newest entry, `length` bytes of ADTS frames, into one entry per
// frame, timing each one after the one before. A frame header that is cut,
// bad or has a reserved sampling index ends the splitting: the rest is closed
// as one entry. 0, or -1 as above.
int aac_adts_split(uint32_t length, int codec, FrameQueue *q);
// Sampling frequency of an ADTS index 0 to 12 (96000 down to 7350); -1 for
// the reserved ones.
int aac_sample_rate_from_index(uint32_t index);

#ifdef __cplusplus
}
#endif
