// The parameters of the "device_info" actions (set_info, get_info,
// set_region_code, get_region_code, set_ffs, get_ffs) as a local client
// sends them. Byte 0: the action (low 3 bits) and factory mode (bit 3); the
// rest is the parameter text, JSON or not.
#include <cstdint>
#include <string>

#include "fuzz/zmp_stream/zmp_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (zmp_fuzz::setup("/tmp/orva-fuzz-devinfo-XXXXXX"), true);
    (void)ready;
    if (size < 1)
        return 0;
    static const char *const actions[] = {"set_info", "get_info", "set_region_code",
                                          "get_region_code", "set_ffs", "get_ffs"};
    ZtManageFactoryMode fm{(data[0] & 8) ? 1u : 0u};
    ds_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm);
    std::string param(reinterpret_cast<const char *>(data + 1), size - 1);
    json_object *p = jso_from_string(param.c_str());
    if (!p)
        p = json_object_new_string(param.c_str());
    std::string req = std::string(R"({"method":"do","device_info":{")") + actions[(data[0] & 7) % 6] + R"(":)" +
                      json_object_to_json_string_ext(p, JSON_C_TO_STRING_PLAIN) + "}}";
    json_object_put(p);
    ds_request r{};
    r.rights = DS_RIGHTS_ROOT;
    r.request = jso_from_string_len(req.data(), req.size());
    if (!r.request)
        return 0;
    ds_parse(&r);
    ds_handle(&r);
    json_object_put(r.request);
    json_object_put(r.answer);
    return 0;
}
