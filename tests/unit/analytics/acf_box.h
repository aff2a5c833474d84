// A detection box of the person detector for the tests: corners, the
// detector that found it (0 full body, 1 upper body) and its score.
#pragma once

#include <stdint.h>

#include "analytics/acf/acf_detect.h"

inline AcfBox acf_box(int x0, int y0, int x1, int y1, uint8_t det = 0, float score = 10.0f)
{
    AcfBox b{};
    b.detector = det;
    b.score = score;
    b.x0 = (int16_t)x0;
    b.y0 = (int16_t)y0;
    b.x1 = (int16_t)x1;
    b.y1 = (int16_t)y1;
    return b;
}
