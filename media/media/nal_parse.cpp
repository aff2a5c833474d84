/*
 * Finds NAL units in start-code data, reads the H.264 and H.265 sequence parameter sets, and cuts
 * queued frames into pieces. Listing, access unit boundaries and key picture checks rest on
 * find_start, which gives header offsets. For a parameter set, parse_from_nal removes the escape
 * bytes into a temporary buffer and runs a bit-by-bit parser; fields that are not kept are still
 * read, since the position of later ones depends on them. The splitters work on the newest entry
 * of a FrameQueue, cut it with framebuf_commit and then fill in the fresh record.
 */
#include "media/media/nal_parse.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/hevc_nal.h"

namespace {

// Offset of the header byte behind the next 00 00 01 at or after `from`, or
// -1. Start codes at offsets up to length - 4 count, so the header byte is
// always inside the data.
int64_t find_start(const uint8_t *d, uint32_t len, uint32_t from)
{
    // Callers hand over the queue's data pointer unchecked, and that is null for an empty queue or
    // a dead slot.
    if (!d)
        return -1;
    // 64 bits keep i + 3 from wrapping for lengths near 2^32.
    uint64_t i = from;
    while (i + 3 < len) {
        uint8_t c = d[i + 2];
        // Looks at the third byte first. Above 1 it cannot be part of a start code, so three bytes
        // are passed; a 0 may still belong to one, so the search moves by one. In 00 00 00 01 65
        // it steps once and returns 4.
        if (c > 1) {
            i += 3;
        } else if (c == 0) {
            i++;
        } else {
            if (d[i] == 0 && d[i + 1] == 0)
                return (int64_t)(i + 3);
            i += 3;
        }
    }
    return -1;
}

// End of the NAL whose header is at `h`: the next start code (less a fourth,
// leading zero byte), or the end of the data. *next gets the next header or -1.
uint32_t nal_end(const uint8_t *d, uint32_t len, uint32_t h, int64_t *next)
{
    int64_t nx = find_start(d, len, h + 1);
    *next = nx;
    if (nx < 0)
        return len;
    uint32_t sc = (uint32_t)nx - 3;
    // The bound keeps the header byte out of the trimming. With the header at 4 and the next 00 00
    // 00 01 at 10, the next header is 14, sc is 11 and becomes 10.
    if (sc - 1 > h && d[sc - 1] == 0)
        sc--;
    return sc;
}

// The same with every trailing zero byte left out.
uint32_t nal_end_trimmed(const uint8_t *d, uint32_t len, uint32_t h, int64_t *next)
{
    uint32_t e = nal_end(d, len, h, next);
    // A NAL unit's own last byte is not zero, so zeros here are padding; at least the header byte
    // stays.
    while (e > h + 1 && d[e - 1] == 0)
        e--;
    return e;
}

int h264_type(uint8_t b) { return b & 0x1F; }
int hevc_type(uint8_t b) { return (b & 0x7F) >> 1; }
bool h264_is_slice(int t) { return t >= 1 && t <= 5; }

// ------------------------------------------------------------------ H.264

struct Bits {
    // The parsers read on without testing each value and ask bad() in loops and before accepting a
    // result. The reader is borrowed and has to outlive this.
    BitReader *r;
    uint32_t u(unsigned n) { return bitreader_read_bits(r, n); }
    uint32_t flag() { return bitreader_read_bit(r); }
    uint32_t ue() { return bitreader_read_ue(r); }
    int32_t se() { return bitreader_read_se(r); }
    void skip(uint64_t n) { bitreader_skip_bits(r, n); }
    bool bad() const { return bitreader_failed(r) != 0; }
};

// The values are not wanted, but they decide how many deltas follow: once next is 0 no more are
// coded. From 8, a first delta of -8 ends the reading at once.
void h264_scaling_list(Bits &b, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !b.bad(); j++) {
        if (next != 0) {
            int64_t delta = b.se();
            // The second modulo brings a negative remainder back into 0 to 255: 8 - 10 = -2
            // becomes 254.
            next = (int)((((last + delta) % 256) + 256) % 256);
        }
        if (next != 0)
            last = next;
    }
}

int h264_hrd(Bits &b)
{
    uint32_t cpb_cnt_minus1 = b.ue();
    // The limit also keeps a damaged count from driving the loop.
    if (cpb_cnt_minus1 > 31)
        return SPS_ERR_RANGE;
    b.skip(4 + 4);   // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i <= cpb_cnt_minus1 && !b.bad(); i++) {
        b.ue();     // bit_rate_value_minus1
        b.ue();     // cpb_size_value_minus1
        b.flag();   // cbr_flag
    }
    b.skip(5 + 5 + 5 + 5);   // the four delay and offset lengths
    return 0;
}

int h264_vui(Bits &b)
{
    if (b.flag()) {   // aspect_ratio_info_present_flag
        if (b.u(8) == 255)
            b.skip(16 + 16);
    }
    if (b.flag())   // overscan_info_present_flag
        b.flag();
    if (b.flag()) {   // video_signal_type_present_flag
        b.skip(3 + 1);
        if (b.flag())
            b.skip(8 + 8 + 8);
    }
    if (b.flag()) {   // chroma_loc_info_present_flag
        b.ue();
        b.ue();
    }
    if (b.flag())   // timing_info_present_flag
        b.skip(32 + 32 + 1);
    uint32_t nal_hrd = b.flag();
    if (nal_hrd && h264_hrd(b) < 0)
        return SPS_ERR_RANGE;
    uint32_t vcl_hrd = b.flag();
    if (vcl_hrd && h264_hrd(b) < 0)
        return SPS_ERR_RANGE;
    if (nal_hrd || vcl_hrd)
        b.flag();   // low_delay_hrd_flag
    b.flag();       // pic_struct_present_flag
    if (b.flag()) {   // bitstream_restriction_flag
        b.flag();
        for (int i = 0; i < 6; i++)
            b.ue();
    }
    return 0;
}

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool h264_high_profile(uint32_t p)
{
    switch (p) {
    case 100: case 110: case 122: case 144: case 244: case 44:
    case 83: case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

int h264_sps(BitReader *r, H264SpsInfo *out)
{
    Bits b{r};
    b.flag();   // forbidden_zero_bit
    b.u(2);     // nal_ref_idc
    uint32_t type = b.u(5);
    // Checked before the type, so that short data is reported as truncated, not as the wrong NAL
    // type.
    if (b.bad())
        return SPS_ERR_TRUNCATED;
    if (type != 7)
        return SPS_ERR_NOT_SPS;
    // Works on a copy that starts from the caller's values and is stored back on success, so a
    // failure leaves *out as it was.
    H264SpsInfo s = *out;
    s.profile_idc = b.u(8);
    s.constraint_flags = b.u(8);
    s.level_idc = b.u(8);
    s.sps_id = b.ue();
    // Profiles without these fields have 4:2:0 chroma and 8-bit samples.
    s.chroma_format_idc = 1;
    s.bit_depth_luma_minus8 = s.bit_depth_chroma_minus8 = 0;
    if (h264_high_profile(s.profile_idc)) {
        s.chroma_format_idc = b.ue();
        // Once the reader has failed the value means nothing, so truncation takes precedence over
        // the range error.
        if (s.chroma_format_idc > 3)
            return b.bad() ? SPS_ERR_TRUNCATED : SPS_ERR_RANGE;
        if (s.chroma_format_idc == 3)
            b.flag();   // separate_colour_plane_flag
        s.bit_depth_luma_minus8 = b.ue();
        s.bit_depth_chroma_minus8 = b.ue();
        b.flag();   // qpprime_y_zero_transform_bypass_flag
        if (b.flag()) {   // seq_scaling_matrix_present_flag
            // 4:4:4 codes 8x8 lists for the two chroma planes too, hence 12; the first six are 4x4
            // with 16 coefficients.
            int lists = s.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !b.bad(); i++)
                if (b.flag())
                    h264_scaling_list(b, i < 6 ? 16 : 64);
        }
    }
    b.ue();   // log2_max_frame_num_minus4
    uint32_t poc_type = b.ue();
    if (poc_type == 0) {
        b.ue();   // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        b.flag();   // delta_pic_order_always_zero_flag
        b.se();     // offset_for_non_ref_pic
        b.se();     // offset_for_top_to_bottom_field
        uint32_t cycle = b.ue();
        if (cycle > 255)
            return b.bad() ? SPS_ERR_TRUNCATED : SPS_ERR_RANGE;
        for (uint32_t i = 0; i < cycle && !b.bad(); i++)
            b.se();
    }
    b.ue();     // max_num_ref_frames
    b.flag();   // gaps_in_frame_num_value_allowed_flag
    // 64-bit values let the + 1 and the later multiplications run without overflow.
    uint64_t w_mbs = (uint64_t)b.ue() + 1;
    uint64_t h_map = (uint64_t)b.ue() + 1;
    s.frame_mbs_only_flag = b.flag();
    if (!s.frame_mbs_only_flag)
        b.flag();   // mb_adaptive_frame_field_flag
    b.flag();       // direct_8x8_inference_flag
    uint64_t crop[4] = {0, 0, 0, 0};
    if (b.flag())
        for (auto &c : crop)
            c = b.ue();
    if (b.flag()) {   // vui_parameters_present_flag
        int rc = h264_vui(b);
        if (rc < 0)
            return b.bad() ? SPS_ERR_TRUNCATED : rc;
    }
    b.flag();   // rbsp_stop_one_bit: its presence shows the set is whole
    if (b.bad())
        return SPS_ERR_TRUNCATED;

    uint64_t fm = s.frame_mbs_only_flag;
    uint64_t cx, cy;
    // Crop offsets count chroma samples, doubled vertically when fields are allowed. For 120 x 68
    // macroblocks, frame only, 4:2:0 and a bottom crop of 4, the height is 68 * 16 - 2 * 4 = 1080.
    if (s.chroma_format_idc == 1) {
        cx = 2;
        cy = 2 * (2 - fm);
    } else if (s.chroma_format_idc == 2) {
        cx = 2;
        cy = 2 - fm;
    } else {
        cx = 1;
        cy = 2 - fm;
    }
    uint64_t cw = w_mbs * 16, ch = (2 - fm) * h_map * 16;
    uint64_t crop_x = cx * (crop[0] + crop[1]), crop_y = cy * (crop[2] + crop[3]);
    // Rejecting a crop as large as the picture keeps the subtractions from underflowing and rules
    // out a zero size.
    if (crop_x >= cw || crop_y >= ch || cw - crop_x > UINT32_MAX || ch - crop_y > UINT32_MAX)
        return SPS_ERR_RANGE;
    s.width = (uint32_t)(cw - crop_x);
    s.height = (uint32_t)(ch - crop_y);
    s.reader = out->reader;
    *out = s;
    return 0;
}

// ------------------------------------------------------------------ H.265

void hevc_profile_tier_level(Bits &b, uint32_t max_sub_layers_minus1, HevcSpsInfo *s)
{
    s->general_profile_space = b.u(2);
    s->general_tier_flag = b.flag();
    s->general_profile_idc = b.u(5);
    s->general_profile_compatibility_flags = b.u(32);
    uint64_t hi = b.u(16), lo = b.u(32);
    s->general_constraint_indicator_flags = (hi << 32) | lo;
    s->general_level_idc = b.u(8);
    // max_sub_layers_minus1 is a 3-bit value, at most 7, so eight places are enough.
    uint32_t profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
        profile_present[i] = b.flag();
        level_present[i] = b.flag();
    }
    // The flag pairs are padded to eight whenever there are any: one coded pair is followed by
    // seven reserved pairs.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; i++)
            b.skip(2);   // reserved_zero_2bits
    // The sub-layer bodies come after all the flags, so the flags have to be remembered. 88 bits
    // are a profile block, 8 bits a level.
    for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
        if (profile_present[i])
            b.skip(88);
        if (level_present[i])
            b.skip(8);
    }
}

void hevc_scaling_list_data(Bits &b)
{
    for (int size_id = 0; size_id < 4 && !b.bad(); size_id++) {
        // The largest size codes matrices 0 and 3 only, hence the step of 3.
        for (int matrix_id = 0; matrix_id < 6 && !b.bad(); matrix_id += size_id == 3 ? 3 : 1) {
            if (!b.flag()) {   // scaling_list_pred_mode_flag
                b.ue();        // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Gives 16 coefficients for size 0 and 64 for the rest, as 256 and 1024 are capped.
            // Here every coefficient is coded, with no early end as in H.264.
            int coefs = std::min(64, 1 << (4 + 2 * size_id));
            if (size_id > 1)
                b.se();   // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefs && !b.bad(); i++)
                b.se();   // scaling_list_delta_coef
        }
    }
}

int hevc_st_ref_pic_set(Bits &b, uint32_t idx, HevcSpsInfo *s)
{
    // Set 0 has nothing to be predicted from, and for it the flag is not in the stream, so the
    // order of the two tests matters.
    bool inter = idx != 0 && b.flag();
    if (inter) {
        b.flag();   // delta_rps_sign
        b.ue();     // abs_delta_rps_minus1
        uint32_t ref = idx - 1;   // in an SPS the set is predicted from the one before
        uint32_t n = 0;
        // The range includes num_delta_pocs[ref] because the reference set itself adds a
        // candidate: after a set of 4, five entries are read and up to five are counted.
        for (uint32_t j = 0; j <= s->num_delta_pocs[ref] && !b.bad(); j++) {
            uint32_t used = b.flag();
            uint32_t use_delta = 1;
            if (!used)
                use_delta = b.flag();
            if (used || use_delta)
                n++;
        }
        s->num_delta_pocs[idx] = n;
        return 0;
    }
    uint32_t neg = b.ue();
    uint32_t pos = b.ue();
    if (neg > 16 || pos > 16)
        return SPS_ERR_RANGE;
    for (uint32_t i = 0; i < neg + pos && !b.bad(); i++) {
        b.ue();     // delta_poc_minus1
        b.flag();   // used_by_curr_pic_flag
    }
    // Kept because the next set may be predicted from this one and needs its count.
    s->num_delta_pocs[idx] = neg + pos;
    return 0;
}

void hevc_sub_layer_hrd(Bits &b, uint32_t cpb_cnt, bool sub_pic)
{
    for (uint32_t i = 0; i < cpb_cnt && !b.bad(); i++) {
        b.ue();   // bit_rate_value_minus1
        b.ue();   // cpb_size_value_minus1
        if (sub_pic) {
            b.ue();   // cpb_size_du_value_minus1
            b.ue();   // bit_rate_du_value_minus1
        }
        b.flag();   // cbr_flag
    }
}

int hevc_hrd(Bits &b, uint32_t max_sub_layers_minus1)
{
    // commonInfPresentFlag is 1 in an SPS
    uint32_t nal = b.flag();
    uint32_t vcl = b.flag();
    bool sub_pic = false;
    if (nal || vcl) {
        sub_pic = b.flag();
        if (sub_pic)
            b.skip(8 + 5 + 1 + 5);
        b.skip(4 + 4);   // bit_rate_scale, cpb_size_scale
        if (sub_pic)
            b.skip(4);   // cpb_size_du_scale
        b.skip(5 + 5 + 5);
    }
    for (uint32_t i = 0; i <= max_sub_layers_minus1 && !b.bad(); i++) {
        // A later flag is coded only where the one before leaves it open: a generally fixed rate
        // implies a fixed rate within the sequence, and that in turn leaves low_delay at 0.
        uint32_t fixed_general = b.flag();
        uint32_t fixed_within_cvs = 1;
        if (!fixed_general)
            fixed_within_cvs = b.flag();
        uint32_t low_delay = 0;
        if (fixed_within_cvs)
            b.ue();   // elemental_duration_in_tc_minus1
        else
            low_delay = b.flag();
        uint32_t cpb_cnt_minus1 = 0;
        if (!low_delay) {
            cpb_cnt_minus1 = b.ue();
            if (cpb_cnt_minus1 > 31)
                return SPS_ERR_RANGE;
        }
        if (nal)
            hevc_sub_layer_hrd(b, cpb_cnt_minus1 + 1, sub_pic);
        if (vcl)
            hevc_sub_layer_hrd(b, cpb_cnt_minus1 + 1, sub_pic);
    }
    return 0;
}

int hevc_vui(Bits &b, HevcSpsInfo *s)
{
    if (b.flag()) {   // aspect_ratio_info_present_flag
        if (b.u(8) == 255)
            b.skip(16 + 16);
    }
    if (b.flag())   // overscan_info_present_flag
        b.flag();
    if (b.flag()) {   // video_signal_type_present_flag
        b.skip(3 + 1);
        if (b.flag())
            b.skip(8 + 8 + 8);
    }
    if (b.flag()) {   // chroma_loc_info_present_flag
        b.ue();
        b.ue();
    }
    b.skip(3);        // neutral_chroma_indication, field_seq, frame_field_info_present
    if (b.flag()) {   // default_display_window_flag
        for (int i = 0; i < 4; i++)
            b.ue();
    }
    if (b.flag()) {   // vui_timing_info_present_flag
        b.skip(32 + 32);
        if (b.flag())   // vui_poc_proportional_to_timing_flag
            b.ue();
        if (b.flag()) {   // vui_hrd_parameters_present_flag
            int rc = hevc_hrd(b, s->sps_max_sub_layers_minus1);
            if (rc < 0)
                return rc;
        }
    }
    if (b.flag()) {   // bitstream_restriction_flag
        b.skip(3);
        s->min_spatial_segmentation_idc = b.ue();
        for (int i = 0; i < 4; i++)
            b.ue();
    }
    return 0;
}

int hevc_sps(BitReader *r, HevcSpsInfo *out)
{
    Bits b{r};
    b.flag();   // forbidden_zero_bit
    uint32_t type = b.u(6);
    b.u(6);   // nuh_layer_id
    b.u(3);   // nuh_temporal_id_plus1
    if (b.bad())
        return SPS_ERR_TRUNCATED;
    if (type != 33)
        return SPS_ERR_NOT_SPS;

    // Unlike h264_sps this starts from zeros, so absent fields come out as 0; only the reader
    // pointer is taken from the caller. *out is written on success only.
    HevcSpsInfo s;
    memset(&s, 0, sizeof(s));
    s.reader = out->reader;
    auto fail = [&](int rc) { return b.bad() ? SPS_ERR_TRUNCATED : rc; };

    b.u(4);   // sps_video_parameter_set_id
    s.sps_max_sub_layers_minus1 = b.u(3);
    b.flag();   // sps_temporal_id_nesting_flag
    hevc_profile_tier_level(b, s.sps_max_sub_layers_minus1, &s);
    b.ue();   // sps_seq_parameter_set_id
    s.chroma_format_idc = b.ue();
    if (s.chroma_format_idc > 3)
        return fail(SPS_ERR_RANGE);
    if (s.chroma_format_idc == 3)
        b.flag();   // separate_colour_plane_flag
    s.pic_width_in_luma_samples = b.ue();
    s.pic_height_in_luma_samples = b.ue();
    if (b.flag()) {   // conformance_window_flag
        s.conf_win_left_offset = b.ue();
        s.conf_win_right_offset = b.ue();
        s.conf_win_top_offset = b.ue();
        s.conf_win_bottom_offset = b.ue();
    }
    s.bit_depth_luma_minus8 = b.ue();
    s.bit_depth_chroma_minus8 = b.ue();
    uint32_t log2_max_poc_lsb_minus4 = b.ue();
    // The value is also a field width below, so it must be limited before the long-term pictures
    // are skipped.
    if (log2_max_poc_lsb_minus4 > 12)
        return fail(SPS_ERR_RANGE);
    uint32_t ordering_all = b.flag();
    // Without the flag only the highest sub-layer is coded, so the loop runs once.
    for (uint32_t i = ordering_all ? 0 : s.sps_max_sub_layers_minus1; i <= s.sps_max_sub_layers_minus1; i++) {
        b.ue();   // sps_max_dec_pic_buffering_minus1
        b.ue();   // sps_max_num_reorder_pics
        b.ue();   // sps_max_latency_increase_plus1
    }
    for (int i = 0; i < 6; i++)
        b.ue();   // coding and transform block sizes and depths
    if (b.flag()) {   // scaling_list_enabled_flag
        if (b.flag())   // sps_scaling_list_data_present_flag
            hevc_scaling_list_data(b);
    }
    b.flag();   // amp_enabled_flag
    b.flag();   // sample_adaptive_offset_enabled_flag
    if (b.flag()) {   // pcm_enabled_flag
        b.skip(4 + 4);
        b.ue();
        b.ue();
        b.flag();   // pcm_loop_filter_disabled_flag
    }
    s.num_short_term_ref_pic_sets = b.ue();
    // This count bounds the index into num_delta_pocs, so it is checked before the loop.
    if (s.num_short_term_ref_pic_sets > HEVC_MAX_ST_RPS)
        return fail(SPS_ERR_RANGE);
    for (uint32_t i = 0; i < s.num_short_term_ref_pic_sets && !b.bad(); i++) {
        int rc = hevc_st_ref_pic_set(b, i, &s);
        if (rc < 0)
            return fail(rc);
    }
    if (b.flag()) {   // long_term_ref_pics_present_flag
        uint32_t n = b.ue();
        if (n > 32)
            return fail(SPS_ERR_RANGE);
        // Each long-term picture has an order count of log2_max_poc_lsb_minus4 + 4 bits and one
        // used flag: a value of 4 gives 9 bits.
        for (uint32_t i = 0; i < n && !b.bad(); i++)
            b.skip(log2_max_poc_lsb_minus4 + 4 + 1);
    }
    b.flag();   // sps_temporal_mvp_enabled_flag
    b.flag();   // strong_intra_smoothing_enabled_flag
    if (b.flag()) {   // vui_parameters_present_flag
        int rc = hevc_vui(b, &s);
        if (rc < 0)
            return fail(rc);
    }
    bool check_stop = true;
    if (b.flag()) {   // sps_extension_present_flag
        uint32_t range = b.flag();
        uint32_t others = b.u(7);   // multilayer, 3d, scc and the four reserved bits
        if (range)
            b.skip(9);   // sps_range_extension
        // Extensions beyond the range one are not walked; their end is unknown.
        check_stop = others == 0;
    }
    if (check_stop)
        b.flag();   // rbsp_stop_one_bit: its presence shows the set is whole
    if (b.bad())
        return SPS_ERR_TRUNCATED;
    *out = s;
    return 0;
}

// Takes a NAL from its header byte, without the start code. The unescaped bytes are never longer
// than the input, so a buffer of length bytes suffices.
template <class Info, int (*Parse)(Info *)>
int parse_from_nal(const uint8_t *nal, uint32_t length, Info *info)
{
    if (!info)
        return SPS_ERR_NO_DATA;
    if (!nal || length == 0)
        return SPS_ERR_NO_DATA;
    std::vector<uint8_t> rbsp(length);
    uint32_t n = 0;
    nal_unescape_rbsp(rbsp.data(), &n, nal, length);
    BitReader r;
    bitreader_init(rbsp.data(), n, &r);
    BitReader *keep = info->reader;
    info->reader = &r;
    int rc = Parse(info);
    // The temporary reader lives on this stack frame, so the caller's pointer must be put back on
    // failure as well.
    info->reader = keep;
    return rc;
}

// ------------------------------------------------------------ NAL lists

template <class Listed>
int split_nal_units(const uint8_t *buf, uint32_t len, int all, uint32_t *offsets, uint32_t *lengths,
                    int *types, int *count, Listed listed)
{
    // With a valid count pointer, *count holds the number of entries filled on every return,
    // failures included.
    if (!count)
        return -1;
    *count = 0;
    if (!buf || !offsets || !lengths || !types)
        return -1;
    int64_t h = find_start(buf, len, 0);
    if (h < 0)
        return -1;
    while (h >= 0) {
        int64_t next;
        uint32_t e = nal_end(buf, len, (uint32_t)h, &next);
        int type = -1;
        int rc = listed(buf[h], all, &type);
        if (rc > 0)
            return 0;   // a slice, and only the parameters are wanted
        if (rc == 0) {
            if ((uint64_t)h >= len || e > len || e < (uint64_t)h)
                return -1;
            // More units than the list can hold count as a failure, though the NAL_LIST_MAX
            // entries already written stay in place.
            if (*count == NAL_LIST_MAX)
                return -1;
            offsets[*count] = (uint32_t)h;
            lengths[*count] = e - (uint32_t)h;
            types[*count] = type;
            (*count)++;
        }
        h = next;
    }
    return 0;
}

// -------------------------------------------------------- access units

bool au_starts_h264(const uint8_t *d, uint32_t len, uint32_t h, bool *vcl)
{
    int t = h264_type(d[h]);
    *vcl = h264_is_slice(t);
    // The bit after the one-byte header is set for the picture's first slice only; later slices of
    // the same picture stay in the unit.
    if (*vcl)   // first_mb_in_slice == 0 is a lone 1 bit
        return h + 1 < len && (d[h + 1] & 0x80);
    // SEI, parameter sets, the delimiter and types 14 to 18 precede a picture, so after a slice
    // they open the next unit.
    return t == 6 || t == 7 || t == 8 || t == 9 || (t >= 14 && t <= 18);
}

bool au_starts_hevc(const uint8_t *d, uint32_t len, uint32_t h, bool *vcl)
{
    int t = hevc_type(d[h]);
    *vcl = t < 32;
    // The H.265 header has two bytes, so the flag is the top bit of the third.
    if (*vcl)   // first_slice_segment_in_pic_flag
        return h + 2 < len && (d[h + 2] & 0x80);
    // Suffix SEI, type 40, is absent because it belongs to the picture before it.
    return (t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
}

void set_kind(FrameQueue *q, uint32_t kind)
{
    frameinfo_set_kind(kind, framebuf_last_entry(q));
}

}  // namespace

extern "C" {

int h264_find_nal(const uint8_t *data, uint32_t length, uint32_t from, uint32_t *header_off)
{
    // To walk a buffer, pass the last header offset plus one as from; *header_off is left alone
    // when nothing is found.
    int64_t h = find_start(data, length, from);
    if (h < 0)
        return -1;
    if (header_off)
        *header_off = (uint32_t)h;
    return h264_type(data[h]);
}

int hevc_find_nal(const uint8_t *data, uint32_t length, uint32_t from, uint32_t *header_off)
{
    int64_t h = find_start(data, length, from);
    if (h < 0)
        return -1;
    if (header_off)
        *header_off = (uint32_t)h;
    return hevc_type(data[h]);
}

int h264_first_nal_ref(const uint8_t *data, uint32_t length)
{
    int64_t h = find_start(data, length, 0);
    // The header byte comes back unmasked, 0x65 as 101, with 0 when there is no start code.
    return h < 0 ? 0 : data[h];
}

int h264_first_nal_type(const uint8_t *data, uint32_t length)
{
    int64_t h = find_start(data, length, 0);
    return h < 0 ? 0 : h264_type(data[h]);
}

int hevc_first_nal_type(const uint8_t *data, uint32_t length)
{
    int64_t h = find_start(data, length, 0);
    // 0 stands for no start code here, but it is also the number of TRAIL_N.
    return h < 0 ? 0 : hevc_type(data[h]);
}

uint32_t hevc_first_nal_header(const uint8_t *data, uint32_t length)
{
    int64_t h = find_start(data, length, 0);
    if (h < 0 || (uint64_t)h + 1 >= length)
        return 0;
    return ((uint32_t)data[h] << 8) | data[h + 1];
}

int nal_unescape_rbsp(uint8_t *dst, uint32_t *out_len, const uint8_t *src, uint32_t src_len)
{
    if (!dst || !out_len || (!src && src_len))
        return -1;
    uint32_t i = 0, j = 0;
    // Drops the 03 of 00 00 03, so 00 00 03 01 becomes 00 00 01. The write index never passes the
    // read index, which lets dst and src be the same buffer. The last three bytes, if not yet
    // consumed, are copied as they are.
    while ((uint64_t)i + 3 < src_len) {
        if (src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 3) {
            dst[j++] = 0;
            dst[j++] = 0;
            i += 3;
        } else {
            dst[j++] = src[i++];
        }
    }
    while (i < src_len)
        dst[j++] = src[i++];
    *out_len = j;
    return 0;
}

int h264_parse_sps(H264SpsInfo *ctx)
{
    if (!ctx || !ctx->reader || !ctx->reader->data || ctx->reader->length == 0)
        return SPS_ERR_NO_DATA;
    return h264_sps(ctx->reader, ctx);
}

int hevc_parse_sps(HevcSpsInfo *ctx)
{
    if (!ctx || !ctx->reader || !ctx->reader->data || ctx->reader->length == 0)
        return SPS_ERR_NO_DATA;
    return hevc_sps(ctx->reader, ctx);
}

int h264_parse_sps_nal(const uint8_t *nal, uint32_t length, H264SpsInfo *info)
{
    return parse_from_nal<H264SpsInfo, h264_parse_sps>(nal, length, info);
}

int hevc_parse_sps_nal(const uint8_t *nal, uint32_t length, HevcSpsInfo *info)
{
    return parse_from_nal<HevcSpsInfo, hevc_parse_sps>(nal, length, info);
}

int h264_split_nal_units(const uint8_t *buf, uint32_t length, int all, uint32_t *offsets,
                         uint32_t *lengths, int *types, int *count)
{
    // 1: stop here, 0: list it, -1: pass over it
    return split_nal_units(buf, length, all, offsets, lengths, types, count, [](uint8_t b, int all_nals, int *type) {
        int t = h264_type(b);
        // Without all_nals the first slice ends the scan, with success. Types other than 1 and 5
        // to 8 are listed as 31, a delimiter (9) for example.
        if (!all_nals && h264_is_slice(t))
            return 1;
        *type = (t == 1 || (t >= 5 && t <= 8)) ? t : 31;
        return 0;
    });
}

int hevc_split_nal_units(const uint8_t *buf, uint32_t length, int all, uint32_t *offsets,
                         uint32_t *lengths, int *types, int *count)
{
    return split_nal_units(buf, length, all, offsets, lengths, types, count, [](uint8_t b, int all_nals, int *type) {
        int t = hevc_type(b);
        // Every key picture ends the parameter scan and is listed, not only
        // IDR_W_RADL: the recorder finds its key frames in this list.
        bool key = hevc_nal_is_key(t);
        if (!all_nals && (t == HEVC_NAL_TRAIL_N || t == HEVC_NAL_TRAIL_R || t == HEVC_NAL_RASL_N || key))
            return 1;
        // The whole first byte is matched, so the forbidden bit and the high bit of the layer id
        // must be 0: 0x40, 0x42 and 0x44 are the parameter sets 32 to 34, 0x4E is prefix SEI 39,
        // 0x02 is type 1.
        switch (b) {
        case 0x40: case 0x42: case 0x44: case 0x4E: case 0x02:
            *type = t;
            return 0;
        default:
            // Key pictures of the base layer (the layer id's high bit clear).
            if (key && !(b & 1)) {
                *type = t;
                return 0;
            }
            return -1;
        }
    });
}

int64_t nal_access_unit_length(const uint8_t *data, uint32_t length, int codec)
{
    if (codec != NAL_CODEC_H264 && codec != NAL_CODEC_H265)
        return -1;
    int64_t h = find_start(data, length, 0);
    if (h < 0)
        return -1;
    bool seen_vcl = false;
    while (h >= 0) {
        bool vcl;
        bool starts = codec == NAL_CODEC_H264 ? au_starts_h264(data, length, (uint32_t)h, &vcl)
                                              : au_starts_hevc(data, length, (uint32_t)h, &vcl);
        // A unit ends where a NAL that can open a new one follows a slice. In SPS, PPS, slice, SPS
        // the second SPS is the boundary; before the first slice such NALs belong to the current
        // unit.
        if (starts && seen_vcl) {
            uint32_t sc = (uint32_t)h - 3;
            // The extra zero of a four-byte start code goes to the next unit.
            return sc > 0 && data[sc - 1] == 0 ? sc - 1 : sc;
        }
        seen_vcl = seen_vcl || vcl;
        h = find_start(data, length, (uint32_t)h + 1);
    }
    // No boundary was found, so the result does not show whether the unit is complete.
    return length;
}

int frame_get_nal_type(const uint8_t **data, uint32_t *length, int codec, const FrameQueue *q)
{
    if (data)
        *data = nullptr;
    if (length)
        *length = 0;
    // Only the first NAL of the oldest entry decides. The pointer handed out refers to the queue's
    // bytes and lasts no longer than they do.
    const uint8_t *d = framebuf_head_data(q);
    uint32_t n = framebuf_head_size(q);
    int64_t h = find_start(d, n, 0);
    if (h < 0)
        return NAL_KIND_OTHER;
    int64_t next;
    uint32_t e = nal_end_trimmed(d, n, (uint32_t)h, &next);
    if (data)
        *data = d + h;
    if (length)
        *length = e - (uint32_t)h;
    if (codec == NAL_CODEC_H264) {
        switch (h264_type(d[h])) {
        case 7: return NAL_KIND_SPS;
        case 8: return NAL_KIND_PPS;
        case 9: return NAL_KIND_AUD;
        case 6: return NAL_KIND_SEI;
        default: return NAL_KIND_OTHER;
        }
    }
    if (codec == NAL_CODEC_H265) {
        switch (hevc_type(d[h])) {
        case 33: return NAL_KIND_SPS;
        case 34: return NAL_KIND_PPS;
        case 35: return NAL_KIND_AUD;
        case 39: case 40: return NAL_KIND_SEI;
        case 32: return NAL_KIND_VPS;
        default: return NAL_KIND_OTHER;
        }
    }
    return NAL_KIND_OTHER;
}

int frame_is_keyframe(uint32_t slot, uint32_t length, int codec, const FrameQueue *q)
{
    if (codec != NAL_CODEC_H264 && codec != NAL_CODEC_H265)
        return 0;
    const uint8_t *d = framebuf_entry_data(q, slot);
    // The caller's length is clamped to the entry; a dead slot has size 0, so the search finds
    // nothing.
    uint32_t n = std::min(length, framebuf_entry_size(q, slot));
    int64_t h = find_start(d, n, 0);
    while (h >= 0) {
        if (codec == NAL_CODEC_H265) {
            int t = hevc_type(d[h]);
            if (hevc_nal_is_key(t))
                return 1;
            // The first ordinary slice settles it; parameter sets and SEI before it are walked
            // past.
            if (t == HEVC_NAL_TRAIL_N || t == HEVC_NAL_TRAIL_R)
                return 0;
        } else {
            int t = h264_type(d[h]);
            // A type 5 slice counts only with a nonzero nal_ref_idc, bits 5 and 6: 0x65 passes.
            if (t == 5 && (d[h] & 0x60))
                return 1;
            if (t >= 1 && t <= 4)
                return 0;
        }
        h = find_start(d, n, (uint32_t)h + 1);
    }
    return 0;
}

int nal_split_access_unit(int mode, uint32_t length, int codec, FrameQueue *q)
{
    if (!q || framebuf_count(q) == 0)
        return -1;
    if (mode == 0)
        return framebuf_commit(length, q);
    if (mode == 2) {
        if (codec != NAL_CODEC_H264)
            return 0;
        const uint8_t *d = framebuf_last_data(q);
        uint32_t n = std::min(length, framebuf_last_size(q));
        int64_t h = find_start(d, n, 0);
        while (h >= 0 && !h264_is_slice(h264_type(d[h])))
            h = find_start(d, n, (uint32_t)h + 1);
        if (h >= 0) {
            // Keep the slices with their start code; without a slice the
            // access unit is closed as it is.
            uint32_t drop = (uint32_t)h - 3;
            // With the slice header at 44, 41 bytes are dropped and a length of 100 becomes 59,
            // because framebuf_commit counts from the entry's new start.
            framebuf_advance_last_start(drop, q);
            length -= drop;
        }
        return framebuf_commit(length, q);
    }
    if (mode != 1)
        return 0;
    if (codec != NAL_CODEC_H264 && codec != NAL_CODEC_H265) {
        set_kind(q, 0);
        return framebuf_commit(length, q);
    }
    // Mode 1 gives each leading unit that is not a slice its own entry of kind 1 and leaves the
    // rest together in one of kind 0.
    uint32_t left = length;
    for (;;) {
        const uint8_t *d = framebuf_last_data(q);
        uint32_t n = std::min(left, framebuf_last_size(q));
        int64_t h = find_start(d, n, 0);
        if (h < 0)
            break;
        bool slice = codec == NAL_CODEC_H264 ? h264_is_slice(h264_type(d[h])) : hevc_type(d[h]) < 32;
        if (slice)
            break;
        int64_t next;
        uint32_t e = nal_end_trimmed(d, n, (uint32_t)h, &next);
        // The last unit has no following start code and stays for the commit after the loop.
        if (next < 0)
            break;
        // Saved before the kind changes and before framebuf_commit, which clears the new entry's
        // record; this carries times and flags over to the next piece.
        FrameRecord rec = *framebuf_last_entry(q);
        set_kind(q, 1);
        if (framebuf_commit(e, q) < 0)
            return -1;
        *framebuf_last_entry(q) = rec;
        left -= e;
    }
    set_kind(q, 0);
    return framebuf_commit(left, q);
}

int aac_sample_rate_from_index(uint32_t index)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000, 7350};
    // Index 4 gives 44100; 13 and above have no rate here.
    return index < 13 ? rates[index] : -1;
}

int aac_adts_split(uint32_t length, int codec, FrameQueue *q)
{
    if (!q || framebuf_count(q) == 0)
        return -1;
    const uint8_t *d = framebuf_last_data(q);
    uint32_t n = framebuf_last_size(q);
    // n is tested before d[0] is read, since an empty entry may have no data. Data without the
    // twelve set sync bits is cut at length as it stands.
    if (codec != NAL_CODEC_AAC || length <= 3 || n < 2 || d[0] != 0xFF || d[1] < 0xF0)
        return framebuf_commit(length, q);
    uint32_t left = length;
    for (;;) {
        d = framebuf_last_data(q);
        n = std::min(left, framebuf_last_size(q));
        if (n < 7 || d[0] != 0xFF || d[1] < 0xF0)
            break;
        // The 13-bit length covers the header too: with d[3] & 3 = 0, d[4] = 0x2E and d[5] = 0xE0
        // it is 368 + 7 = 375.
        uint32_t frame = ((uint32_t)(d[3] & 3) << 11) | ((uint32_t)d[4] << 3) | (d[5] >> 5);
        int rate = aac_sample_rate_from_index((d[2] >> 2) & 15);
        // A length below 7 would not even cover the header, and 0 would never move on. An
        // incomplete last frame leaves the loop and is closed as the remainder.
        if (frame < 7 || frame > n || rate < 0)
            break;
        int64_t blocks = (d[6] & 3) + 1;
        FrameRecord *cur = framebuf_last_entry(q);
        int64_t t1 = cur->time1;
        cur->size = frame;
        if (framebuf_commit(frame, q) < 0)
            return -1;
        left -= frame;
        if (left == 0)
            return 0;
        FrameRecord *nx = framebuf_last_entry(q);
        *nx = FrameRecord{.size = 0, .flags = 1u << 28, .time1 = -1, .time2 = -1, .value = 0};
        // Each block holds 1024 samples: with a 90000 Hz clock and 48000 Hz audio, one block
        // advances the time by 1920. The division drops fractions, giving 2089 at 44100. An
        // unknown start time stays unknown for the frames after it.
        if (t1 >= 0)
            nx->time1 = nx->time2 = t1 + blocks * 1024 * (int64_t)q->clock / rate;
    }
    return framebuf_commit(left, q);
}

}  // extern "C"
