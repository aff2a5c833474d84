// The pre-set hooks of `timing_reboot` and `auto_upgrade` with any value
// text, alone and inside a whole "set" request (hook, conversion, check).
// The first byte picks the model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/devmgmt_console/devmgmt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (devmgmt_fuzz::setup("/tmp/orva-fuzz-dmpre-XXXXXX"), true);
    (void)ready;
    if (size < 1)
        return 0;
    bool timing = (data[0] & 1) == 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    json_object *value = jso_from_string_len(text.data(), text.size());
    if (timing)
        timing_reboot_pre_set(nullptr, DS_METHOD_SET, "reboot", value, 0);
    else
        auto_upgrade_pre_set(nullptr, DS_METHOD_SET, "common", value, 0);
    json_object_put(value);
    std::string req = std::string(R"({"method":"set",)") + (timing ? R"("timing_reboot":{"reboot":)" : R"("auto_upgrade":{"common":)") +
                      text + "}}";
    json_object *answer = ds_handle_text(req.data(), req.size(), DS_RIGHTS_ROOT);
    int64_t code = 0;
    if (!answer || jso_obj_get_int(answer, "error_code", &code) != 0)
        std::abort();
    json_object_put(answer);
    inet_run_once(0);
    return 0;
}
