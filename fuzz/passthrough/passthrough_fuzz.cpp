// Request bodies through the front end of the local API, as an authorised
// session sends them. The low two bits of the first byte pick the form of
// the rest:
//   0 the rest is the request JSON as it stands;
//   1 the rest is an inner request, sent properly encrypted in the envelope;
//   2 the rest is raw ciphertext bytes, sent base64-encoded in the envelope;
//   3 the rest is the envelope's base64 text itself;
// bit 2 makes the caller root (else guest), bit 3 asks for encrypted answers.
// One small model and a conversion table, built once in a root of its own
// that is removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/webapi/ds_vorn.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "platform/base64.h"

namespace {

struct Rec {
    uint32_t on;
    uint8_t level;
    char name[16];
};

const ds_option_desc k_opts[] = {
    {"on", OPT_TYPE_SWITCH, 0, offsetof(Rec, on), 4, nullptr},
    {"level", OPT_TYPE_UINT8, 0, offsetof(Rec, level), 1, nullptr},
    {"name", OPT_TYPE_STRING, 0, offsetof(Rec, name), 15, nullptr},
};
const ds_segment_desc k_seg[] = {{"rec", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Rec), k_opts, 3}};
const ds_section_desc k_secs[] = {{"rec", 1, k_seg}};
const ds_table_desc k_tables[] = {{"cfg", DS_ATTR_CONFIG, 0, 0, 1, k_secs},
                                  {"plan", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_seg}};
const ds_module_desc k_desc = {"fz", nullptr, nullptr, nullptr, nullptr, nullptr, 2, k_tables, 0, nullptr};

const char kTable[] = "{\"getRec\":{\"method\":\"get\",\"fz\":{\"name\":[\"rec\"]}},"
                      "\"setRec\":{\"method\":\"set\",\"fz\":{\"rec\":{}}},"
                      "\"addPlan\":{\"method\":\"add\",\"fz\":{\"table\":\"plan\",\"name\":\"plan_1\",\"para\":{}}},"
                      "\"delPlan\":{\"method\":\"delete\",\"fz\":{\"name\":[\"plan_1\"]}},"
                      "\"doAct\":{\"method\":\"do\",\"fz\":{\"act\":{}}},"
                      "\"bad\":{\"method\":\"frob\"}}";

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void setup()
{
    const std::string &root = ds_fuzz::make_root("/tmp/orva-fuzz-vorn-XXXXXX");
    std::filesystem::create_directories(root + "/etc");
    FILE *f = std::fopen((root + "/etc/dsd_convert.json").c_str(), "w");
    if (!f)
        std::abort();
    std::fputs(kTable, f);
    std::fclose(f);
    ds_fuzz::start();
    ds_register_module("fz", &k_desc);
    ds_register_action("fz", "act", ds_fuzz::echo_action);
    if (ds_modeling() != 0 || ds_convert_init() != 0)
        std::abort();
    ds_fuzz::ready();
}

std::string envelope(const std::string &text) { return "{\"method\":\"securePassthrough\",\"params\":{\"request\":\"" + text + "\"}}"; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size == 0)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string body;
    switch (data[0] & 3) {
    case 0:
        body = rest;
        break;
    case 1: {
        char *e = ds_encrypt_text(rest.data(), rest.size(), kKey, kIv);
        if (!e)
            std::abort();   // any text can be encrypted
        body = envelope(e);
        std::free(e);
        break;
    }
    case 2:
        body = envelope(base64_encode(reinterpret_cast<const unsigned char *>(rest.data()), rest.size()));
        break;
    default:
        body = envelope(rest);
        break;
    }
    ds_request req{};
    req.rights = (data[0] & 4) ? DS_RIGHTS_ROOT : DS_RIGHTS_GUEST;
    req.encrypt_answer = (data[0] >> 3) & 1;
    req.seq = 42;
    std::memcpy(req.session_key, kKey, 16);
    std::memcpy(req.session_iv, kIv, 16);
    req.request = jso_from_string_len(body.data(), body.size());
    if (req.request && json_object_is_type(req.request, json_type_object) && ds_parse(&req) == 0) {
        int r = ds_vorn_handle(&req);
        if (r != 0 && req.answer)
            std::abort();   // a refusal without answer leaves none behind
        if (req.answer) {
            int64_t code = 0;
            if (jso_obj_get_int(req.answer, "error_code", &code) != 0)
                std::abort();
            const char *resp = jso_obj_get_string_origin(jso_get(req.answer, "result"), "response");
            if (resp) {
                // An encrypted batch answer decrypts to the plain batch answer.
                JsoPtr plain(ds_decrypt_envelope(resp, std::strlen(resp), kKey, kIv));
                if (!plain || !jso_get(plain.get(), "result"))
                    std::abort();
            }
        }
    }
    json_object_put(req.request);
    json_object_put(req.answer);
    return 0;
}
