// Documents from the cloud applied to the camera's store: the first byte
// picks the applier (even: the shadow's desired state, odd: a metadata
// request), the rest is the JSON text. The shared models with the product
// defaults, built once in a root of its own that is removed at exit.
#include <cstddef>
#include <cstdint>

#include "cloud/cloud_iot_config.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "platform/jso.h"

namespace {

bool g_ready;

void setup()
{
    cloud_fuzz::make_product_root("/tmp/orva-fuzz-cloud-XXXXXX", ORVA_FUZZ_ROOTFS);
    g_ready = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    json_object *o = jso_from_string_len(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1)
        setMetaDataConfig(o);
    else
        setDevShadowConfig(o);
    jso_free_obj(o);
    return 0;
}
