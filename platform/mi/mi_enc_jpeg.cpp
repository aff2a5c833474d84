// JPEG channels with libjpeg-turbo: 4:2:0 pictures given as raw Y/Cb/Cr
// planes, so no colour conversion is needed.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <jpeglib.h>

#include "platform/mi/mi_encoder.h"
#include "platform/mem_owner.h"

namespace mi {
namespace {

// Splits an NV12 frame into Y, Cb and Cr planes kept with the channel and compresses them into one
// JPEG, returned as a single key pack. open sizes the planes, encode refills them and runs
// compress, and close releases them, all reached through kJpegOps. Encodes on one handle share the
// planes, so they must not overlap. A fatal libjpeg error jumps from the callback back into
// compress, which turns it into -1.
struct ErrMgr {
    jpeg_error_mgr pub;
    jmp_buf jb;
};

struct JpegEnc {
    uint32_t w = 0, h = 0, q = 75;
    uint32_t pw = 0, ph = 0;   // padded to whole 16 x 16 blocks
    std::vector<uint8_t> y, u, v;
};

// libjpeg requires that error_exit does not return. The cast works because pub is the first member
// of ErrMgr, so it must stay first.
void on_error(j_common_ptr c)
{
    longjmp(reinterpret_cast<ErrMgr *>(c->err)->jb, 1);
}

void on_message(j_common_ptr, int) {}

void *open(const EncCfg &cfg, int *err)
{
    if (cfg.jpeg_q < 1 || cfg.jpeg_q > 100) {
        *err = MI_E_INVALID;
        return nullptr;
    }
    auto *e = new JpegEnc;
    e->w = cfg.attr.width;
    e->h = cfg.attr.height;
    e->q = cfg.jpeg_q;
    // Rounds up to a multiple of 16, the block size of 4:2:0 JPEG: 1080 becomes 1088, 1920 stays.
    e->pw = (e->w + 15) & ~15u;
    e->ph = (e->h + 15) & ~15u;
    e->y.resize((size_t)e->pw * e->ph);
    e->u.resize((size_t)e->pw * e->ph / 4);
    e->v.resize((size_t)e->pw * e->ph / 4);
    for (auto *plane : {&e->y, &e->u, &e->v})
        mem_owner_add(MEM_OWNER_CHIP_ENCODER, plane->data(), plane->size());
    return e;
}

int reconfig(void *enc, const EncCfg &o, const EncCfg &n)
{
    auto *e = static_cast<JpegEnc *>(enc);
    // Returning 1 refuses the change, because the planes fit the old size only. A new quality
    // needs no rebuild, as compress sets libjpeg up afresh for each picture.
    if (o.attr.width != n.attr.width || o.attr.height != n.attr.height)
        return 1;
    e->q = n.jpeg_q;
    return 0;
}

// Kept free of C++ objects: libjpeg leaves through longjmp on errors.
int compress(JpegEnc *e, unsigned char **buf, unsigned long *len)
{
    jpeg_compress_struct c;
    ErrMgr em;
    c.err = jpeg_std_error(&em.pub);
    em.pub.error_exit = on_error;
    em.pub.emit_message = on_message;
    if (setjmp(em.jb)) {
        jpeg_destroy_compress(&c);
        return -1;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, buf, len);
    c.image_width = e->w;
    c.image_height = e->h;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, (int)e->q, TRUE);
    // Must follow jpeg_set_defaults, which clears it. The sampling factors below have to match the
    // half-size chroma planes.
    c.raw_data_in = TRUE;
    c.dct_method = JDCT_IFAST;
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 2;
    c.comp_info[1].h_samp_factor = c.comp_info[1].v_samp_factor = 1;
    c.comp_info[2].h_samp_factor = c.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    JSAMPROW yr[16], ur[8], vr[8];
    JSAMPARRAY planes[3] = {yr, ur, vr};
    // A height of 1080 takes 68 passes; the last starts at luma row 1072 and chroma row 536.
    for (uint32_t row = 0; row < e->ph; row += 16) {
        for (int i = 0; i < 16; i++)
            yr[i] = e->y.data() + (size_t)(row + (uint32_t)i) * e->pw;
        for (int i = 0; i < 8; i++) {
            ur[i] = e->u.data() + (size_t)(row / 2 + (uint32_t)i) * (e->pw / 2);
            vr[i] = e->v.data() + (size_t)(row / 2 + (uint32_t)i) * (e->pw / 2);
        }
        jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return 0;
}

int encode(void *enc, const Frame &f, bool, EncOut *out)
{
    auto *e = static_cast<JpegEnc *>(enc);
    nv12_to_i420(f, e->y.data(), e->pw, e->u.data(), e->v.data(), e->pw / 2, e->pw, e->ph);
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    int r = compress(e, &buf, &len);
    if (r == 0)
        out->data.assign(buf, buf + len);
    // buf started null, so libjpeg allocated it with malloc and leaves freeing to the caller.
    free(buf);
    if (r < 0)
        return -1;
    out->pack_count = 1;
    out->pack_off[0] = 0;
    out->pack_len[0] = (uint32_t)len;
    out->nal_type[0] = 0;
    out->nal_count[0] = 1;
    out->key = true;
    return 0;
}

void close(void *enc)
{
    auto *e = static_cast<JpegEnc *>(enc);
    // The planes are unregistered by address, so this comes before the delete.
    for (auto *plane : {&e->y, &e->u, &e->v})
        mem_owner_remove(plane->data());
    delete e;
}

} // namespace

const EncoderOps kJpegOps = {
    .name = "jpeg",
    .open = open,
    .reconfig = reconfig,
    .encode = encode,
    .close = close,
};

} // namespace mi
