// H.265 byte streams as they come from peers and files: start-code scans,
// NAL lists, access-unit boundaries, key-frame tests, parameter sets, and
// the frame-queue splitting of an access unit.
#include "fuzz/nal_h264/nal_fuzz.h"

namespace {

const NalFuzzCodec kH265 = {
    .codec = NAL_CODEC_H265,
    .sps_type = 33,
    .first_nal =
        [](const uint8_t *data, uint32_t n) {
            hevc_first_nal_header(data, n);
            hevc_first_nal_type(data, n);
        },
    .split_nal_units = hevc_split_nal_units,
    .parse_sps =
        [](const uint8_t *nal, uint32_t length) {
            HevcSpsInfo sps{};
            hevc_parse_sps_nal(nal, length, &sps);
        },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return nal_fuzz::run(kH265, data, size);
}
