// The scene script as a test (or anything that can write the control file
// under the camera's root) could write it: a script that parses must keep
// every number in its range, and every object's position along its path
// stays inside the picture at any time.
#include <stdint.h>
#include <stdlib.h>

#include "platform/mi/mi_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mi::SceneScript s;
    std::string why;
    if (!mi::scene_script_parse(reinterpret_cast<const char *>(data), size, &s, &why))
        return 0;
    if (s.objects.size() > 16)
        abort();
    for (const mi::SceneObject &o : s.objects) {
        if (o.size < 1 || o.size > 10000 || o.path.empty() || o.path.size() > 64)
            abort();
        for (double t : {0.0, 0.5, 3.0, 99.0, 1e5, 2e5}) {
            double x, y;
            mi::scene_object_position(o, t, &x, &y);
            if (!(x >= 0 && x <= 10000 && y >= 0 && y <= 10000))
                abort();
        }
    }
    return 0;
}
