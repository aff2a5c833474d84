// The focus station's lists: the "bv", "target" and "threshold" texts and
// the "region_info" objects of the CET console commands. The first byte
// picks the parser; the rest is the text (for the regions, the parameters'
// JSON text). Whatever the input, a list that is taken holds 1 to 16 values
// and a region list at most nine windows inside the AF grid.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json-c/json.h>

#include "camera/fv_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str();   // what a JSON text member can hold
    int n = -1;
    switch (data[0] % 4) {
    case 0: {
        int32_t v[16];
        if (fv_parse_bv(text.c_str(), v, &n) == FV_LIST_OK && (n < 1 || n > 16))
            abort();
        break;
    }
    case 1: {
        uint32_t v[16];
        if (fv_parse_target(text.c_str(), v, &n) == FV_LIST_OK && (n < 1 || n > 16))
            abort();
        break;
    }
    case 2: {
        uint8_t v[16];
        if (fv_parse_threshold(text.c_str(), v, &n) == FV_LIST_OK && (n < 1 || n > 16))
            abort();
        break;
    }
    default: {
        json_object *o = json_tokener_parse(text.c_str());
        mi_isp_af_win_t w[FV_TEST_WINDOWS];
        json_object *list = o && json_object_is_type(o, json_type_object) ? json_object_object_get(o, "region_info")
                                                                          : o;
        if (fv_parse_regions(list, w, &n) == 0) {
            if (n < 0 || n > FV_TEST_WINDOWS)
                abort();
            for (int i = 0; i < n; i++)
                if (w[i].index != (uint32_t)i || !(w[i].x1 < w[i].x2 && w[i].y1 < w[i].y2 && w[i].x2 < 1024 &&
                                                   w[i].y2 < 1024))
                    abort();
        }
        if (o)
            json_object_put(o);
        break;
    }
    }
    return 0;
}
