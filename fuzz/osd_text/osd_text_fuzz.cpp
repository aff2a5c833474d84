// The OSD's text and bitmap inputs: the first byte picks
//   0  a ".bin" bitmap file (the rest of the input) loaded as a glyph strip
//      and as a logo and drawn with a label;
//   1  a label text (UTF-8) converted to codes and checked against the fonts;
//   2  codes (4 bytes each) painted at a size class and colour from the next
//      two bytes.
// The fonts are the build's (a temporary root links them in).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera/osd_font.h"
#include "camera/osd_overlay.h"
#include "platform/orva_root.h"

namespace {

const std::string &root()
{
    static const std::string r = [] {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/osd-fuzz-XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        fs::create_directories(d + "/etc/OSD");
        std::error_code ec;
        fs::create_directory_symlink(std::string(ORVA_FUZZ_OSD_DATA) + "/usr", d + "/usr", ec);
        orva_set_root(d.c_str());
        atexit([] { std::filesystem::remove_all(orva_root()); });
        return d;
    }();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 3;
    data++;
    size--;
    if (mode == 0) {
        {
            std::ofstream f(root() + "/etc/OSD/fz.bin", std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(data), (std::streamsize)size);
        }
        osd_lib_reset();   // not started: nothing reaches the regions
        osd_request r{};
        r.enable = 1;
        r.frame_width = 1920;
        r.frame_height = 1080;
        r.x_percent = size ? data[0] % 101 : 0;
        r.y_percent = size > 1 ? data[1] % 101 : 0;
        snprintf(r.file, sizeof r.file, "/etc/OSD/fz.bin");
        osd_set_text(&r, "Ab1 !x");
        osd_set_logo(&r);
        r.enable = 2;
        osd_set_text(&r, "Zz");
        osd_set_logo(&r);
    } else if (mode == 1) {
        std::string text(reinterpret_cast<const char *>(data), size);
        text = text.substr(0, strnlen(text.c_str(), text.size()));
        uint32_t codes[OSD_MAX_CODES + 1];
        if (osd_utf8_to_gb2312(text.c_str(), codes) == 0) {
            int n = 0;
            while (n <= OSD_MAX_CODES && codes[n])
                n++;
            if (n > OSD_MAX_CODES)
                abort();
        }
        camrea_osd_str_check(text.c_str());
    } else if (size >= 2) {
        static const uint32_t sizes[] = {16, 32, 48, 64, 80, 128, 24};
        const uint32_t s = sizes[data[0] % 7];
        uint32_t codes[OSD_MAX_CODES + 1] = {};
        const size_t n = std::min<size_t>((size - 2) / 4, OSD_MAX_CODES);
        for (size_t i = 0; i < n; i++) {
            memcpy(&codes[i], data + 2 + 4 * i, 4);
            if (!codes[i])
                codes[i] = 'a';
        }
        std::vector<uint8_t> canvas(s * s * 32);
        OsdDrawCtx c{};
        c.canvas = canvas.data();
        c.canvas_size = (uint32_t)canvas.size();
        c.font_size = s;
        c.color_class = data[1];
        c.canvas_width = s * (uint32_t)(n ? n : 1);
        osd_draw_bitmap(codes, &c);
        if (c.used_width > c.canvas_width)
            abort();
    }
    return 0;
}
