// The provisionee task of our SDK stand-in (see ffs_sdk.h).
//
// It runs only with its settings file "/etc/ffs_sdk_settings.json" under
// the root:
//   {"dss_host": "dss.ffs.test", "dss_port": 8443,
//    "setup_ssid": "simple_setup", "setup_key": ""}
// Without it (every device here) the task ends at once in failure.
//
// The messages it exchanges with the device setup service are JSON bodies
// POSTed to https://<dss_host>:<dss_port><path>, each signed by the device
// (ECDSA P-256 over SHA-256 of the body, DER, Base64) in the header
// "X-Ffs-Signature"; every answer carries the service's signature of its
// body in the same header, checked with the service's public key:
//   /v1/session/start         {"model","serial","productIndex","nonce"}
//                             -> {"sessionId","nonce"}
//   /v1/session/authenticate  {"sessionId","devicePublicKey","pinProof"}
//                             -> {"authenticated":true}
//      devicePublicKey: Base64 DER; pinProof: hex HMAC-SHA-256 of the PIN
//      followed by the service's nonce, keyed with the ECDH key of the
//      device key and the service key (SHA-256 of the shared secret)
//   /v1/device/report         {"sessionId","registrationState","firmware",
//                              "hardware","cpuId"} -> {}
//   /v1/wifi/scan             {"sessionId","sequence","networks":[{"ssid",
//                              "bssid","security","signal"}]}
//                             -> {"credentialsFound","allCredentialsFound"}
//   /v1/wifi/credentials      {"sessionId","sequence"}
//                             -> {"credentials":[{"ssid","key","security",
//                                 "priority"}],"allCredentialsReturned"}
//   /v1/wifi/result           {"sessionId","attempts":[{"ssid","security",
//                              "state","code"}]} -> {}
//   /v1/session/complete      {"sessionId"}
//                             -> {"sessionToken"[,"alexaEventGatewayEndpoint"]}
// Networks carry "security" 0 open, 1 WPA-PSK, 2 WEP.
//
// States: 1 read the configuration, 2 choose the setup network, 3 join it,
// 4 start the session, 5 authenticate, 6 report the device, 7 post scan
// pages, 8 fetch credential pages, 9 keep the credentials, 10 leave the
// setup network, 11 join the user's network, 12 report the attempts, 13
// complete the session and store its token, 14 and 15 clean up, 16 done.
// Before each state the run flag is read; 0 ends the task. An error in the
// states 3 to 5 and 7 to 9 is counted for the life of the process and the
// state is tried again, until the sixth such error ends the task; an error
// in any other state ends it at once.
#include "platform/ffs_sdk/ffs_sdk.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <json-c/json.h>

#include "platform/base64.h"
#include "platform/orva_root.h"

namespace {

const char k_settings_path[] = "/etc/ffs_sdk_settings.json";
// The test is ++g_counted_errors < k_error_limit, so errors 1 to 5 are retried and the 6th ends
// the task. Nothing resets the counter: a task started again in the same process after that ends
// at its first counted error.
const int k_error_limit = 6;
int g_counted_errors = 0;   // for the life of the process
// Host from the settings file, cut to 127 characters. Written only at the start of a task.
char g_dss_host[128];

// A macro rather than a function, so that __func__ and __LINE__ are those of the place that logs.
#define SLOG(level, ...) ffsRaspbianLog((level), __func__, __LINE__, __VA_ARGS__)

// Defaults hold for keys the file leaves out: port 443, and empty texts, of which load_settings
// refuses all but an empty setup_key.
struct Settings {
    std::string host;
    int port = 443;
    std::string setup_ssid;
    std::string setup_key;
};

// What the states of one task run hand to each other. It lives on the task's stack, so a new run
// starts empty; only g_counted_errors and g_dss_host outlast it.
struct Session {
    FfsUserContext_s *ctx;
    Settings set;
    std::string session_id;
    std::string dss_nonce;
    std::string model, serial, product_index, pin, firmware, hardware, cpu_id;
    std::vector<uint8_t> device_key;
    FfsWifiConfiguration_t setup{};
    std::vector<FfsWifiConfiguration_t> credentials;
    // The service's latest count from state 7. It survives a retry of that state, while the "all
    // found" flag there starts again at 0.
    uint32_t credentials_found = 0;
};

// False when the file is missing or is not JSON, or when the host, the setup SSID or a port in 1
// to 65535 is lacking. A port that cannot be read as a number comes out as 0 and is refused by the
// same test.
bool load_settings(Settings *s)
{
    json_object *o = json_object_from_file(orva_path(std::string_view(k_settings_path)).c_str());
    if (!o)
        return false;
    json_object *v;
    if (json_object_object_get_ex(o, "dss_host", &v))
        s->host = json_object_get_string(v);
    if (json_object_object_get_ex(o, "dss_port", &v))
        s->port = json_object_get_int(v);
    if (json_object_object_get_ex(o, "setup_ssid", &v))
        s->setup_ssid = json_object_get_string(v);
    if (json_object_object_get_ex(o, "setup_key", &v))
        s->setup_key = json_object_get_string(v);
    // The texts were copied into std::string above; the pointers json-c returned die with the
    // object here.
    json_object_put(o);
    return !s->host.empty() && !s->setup_ssid.empty() && s->port > 0 && s->port < 65536;
}

// Reads one text value of the device's configuration, at most 512 bytes. The length comes from the
// stream's write count, since the value need not end in a NUL. On failure *out keeps its old
// content.
bool config_text(Session &s, const char *key, std::string *out)
{
    uint8_t buf[512];
    FfsStream_t st = ffsCreateOutputStream(buf, sizeof buf);
    if (ffsGetConfigurationMapValue(s.ctx, key, &st) != FFS_SUCCESS)
        return false;
    out->assign((const char *)buf, st.write);
    return true;
}

// The service's Base64 is read up to its first "=", its padding optional.
bool unb64(const std::string &in, std::vector<uint8_t> *out)
{
    // "TQ==" is passed on as the two characters "TQ"; a text without "=" is passed whole.
    size_t end = in.find('=');
    return base64_decode(in.data(), end == std::string::npos ? in.size() : end, out,
                         BASE64_STRICT | BASE64_UNPADDED);
}

// Lowercase, high digit first: the byte 0x3f becomes "3f", so a 32-byte MAC gives 64 characters.
std::string hex(const uint8_t *p, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

// Filled by the three callbacks below, which get its address through callback_arg. The status
// stays 0 until one is reported, and dss_call refuses that like any other value but 200.
struct Answer {
    int status = 0;
    std::string signature;
    std::string body;
};

FFS_RESULT on_status(int status, void *arg)
{
    ((Answer *)arg)->status = status;
    return FFS_SUCCESS;
}

FFS_RESULT on_header(const char *name, const char *value, void *arg)
{
    // HTTP header names do not depend on case. If the header comes twice, the later value replaces
    // the earlier.
    if (strcasecmp(name, "X-Ffs-Signature") == 0)
        ((Answer *)arg)->signature = value;
    return FFS_SUCCESS;
}

// Replaces the body instead of appending, so the whole body has to arrive in one call.
FFS_RESULT on_body(const uint8_t *body, uint32_t len, void *arg)
{
    ((Answer *)arg)->body.assign((const char *)body, len);
    return FFS_SUCCESS;
}

// One signed call; the verified answer body parsed, or null.
json_object *dss_call(Session &s, const char *path, json_object *body)
{
    // Serialized once into a copy of its own: the signature must cover exactly the bytes that are
    // sent, and json-c's buffer goes away with the object on the next line.
    std::string text = json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN);
    // The call takes over the caller's body and releases it before anything can fail, so callers
    // must not use or release it afterwards.
    json_object_put(body);
    // A DER signature for P-256 takes at most 72 bytes, so 160 leaves ample room.
    uint8_t der[160];
    FfsStream_t in = ffsCreateInputStream((const uint8_t *)text.data(), (uint32_t)text.size());
    FfsStream_t sig = ffsCreateOutputStream(der, sizeof der);
    if (ffsSignPayload(s.ctx, &in, &sig) != FFS_SUCCESS)
        return nullptr;
    std::string sig64 = base64_encode(der, sig.write);
    // The headers and the request only point into sig64 and text; both must stay alive and
    // unchanged until ffsHttpExecute returns.
    FfsHttpHeader_t headers[] = {{"Content-Type", "application/json"}, {"X-Ffs-Signature", sig64.c_str()}};
    Answer a;
    FfsHttpRequest_t req{};
    req.method = "POST";
    req.headers = headers;
    req.header_count = 2;
    req.body = (const uint8_t *)text.data();
    req.body_len = (uint32_t)text.size();
    req.callback_arg = &a;
    req.status_callback = on_status;
    req.header_callback = on_header;
    req.body_callback = on_body;
    char url[256];
    snprintf(url, sizeof url, "https://%s:%d%s", s.set.host.c_str(), s.set.port, path);
    if (ffsHttpExecute(s.ctx, &req, url) != FFS_SUCCESS) {
        SLOG(3, "DSS call %s failed", path);
        return nullptr;
    }
    // Even another 2xx status is refused, and the body of a refused answer is never parsed.
    if (a.status != 200) {
        SLOG(3, "DSS call %s answered %d", path, a.status);
        return nullptr;
    }
    std::vector<uint8_t> their;
    int valid = 0;
    FfsStream_t payload = ffsCreateInputStream((const uint8_t *)a.body.data(), (uint32_t)a.body.size());
    // A missing header leaves the signature empty, which ends here just like undecodable Base64.
    if (!unb64(a.signature, &their) || their.empty()) {
        SLOG(3, "DSS answer of %s is not signed", path);
        return nullptr;
    }
    FfsStream_t ts = ffsCreateInputStream(their.data(), (uint32_t)their.size());
    // Two things must hold: the check could be carried out, and it found the signature valid. It
    // covers the raw body bytes, so it comes before the parser sees them.
    if (ffsVerifySignature(s.ctx, &payload, &ts, &valid) != FFS_SUCCESS || !valid) {
        SLOG(3, "DSS answer of %s has a bad signature", path);
        return nullptr;
    }
    // An empty body, "null" or an array is refused, while "{}" is a good answer. Callers can
    // therefore look up keys directly; they own the returned object and must release it.
    json_object *o = json_tokener_parse(a.body.c_str());
    if (!o || !json_object_is_type(o, json_type_object)) {
        json_object_put(o);
        SLOG(3, "DSS answer of %s is not an object", path);
        return nullptr;
    }
    return o;
}

// The text belongs to `o` and is valid only until `o` is released; copy it to keep it. Null when
// the key is absent or its value is not a string.
const char *text_of(json_object *o, const char *key)
{
    json_object *v;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

// Starts the body of the calls that follow the session start. The caller adds its fields and
// passes the object to dss_call, which releases it.
json_object *with_session(Session &s)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "sessionId", json_object_new_string(s.session_id.c_str()));
    return o;
}

// Refuses a text that does not fit instead of cutting it, since a shortened SSID or key would name
// another network or fail to join. A field of 33 bytes takes up to 32 characters. On failure dst
// is unchanged.
bool copy_field(char *dst, size_t size, const char *src)
{
    if (!src || strlen(src) >= size)
        return false;
    snprintf(dst, size, "%s", src);
    return true;
}

// Does the work of one state; success lets the task move to the next number. The states that
// `counted` names can be entered again after an error, so they must cope with what an earlier try
// left in the session.
FFS_RESULT run_state(Session &s, int state)
{
    switch (state) {
    case FFS_STATE_START: {
        // A P-256 public key in DER with an uncompressed point takes 91 bytes, well within 200.
        uint8_t key[200];
        FfsStream_t ks = ffsCreateOutputStream(key, sizeof key);
        // One unreadable value is enough to fail, and since state 1 is not retried that ends the
        // task.
        if (!config_text(s, "DeviceInformation.ModelNumber", &s.model) ||
            !config_text(s, "DeviceInformation.SerialNumber", &s.serial) ||
            !config_text(s, "DeviceInformation.ProductIndex", &s.product_index) ||
            !config_text(s, "DeviceInformation.Pin", &s.pin) ||
            !config_text(s, "DeviceInformation.FirmwareVersion", &s.firmware) ||
            !config_text(s, "DeviceInformation.HardwareVersion", &s.hardware) ||
            !config_text(s, "DeviceInformation.CpuId", &s.cpu_id) ||
            ffsGetConfigurationMapValue(s.ctx, "DeviceInformation.PublicKey", &ks) != FFS_SUCCESS)
            return FFS_ERROR;
        s.device_key.assign(key, key + ks.write);
        // Only the host can be replaced by the device's configuration; the port stays that of the
        // settings.
        std::string host;
        // No custom endpoint: the default one of the settings.
        if (config_text(s, "DSS.Host", &host) && !host.empty())
            s.set.host = host;
        return FFS_SUCCESS;
    }
    case FFS_STATE_SCAN_SETUP:
        // A setup network given by the platform wins; the settings file is the fallback.
        if (ffsGetSetupNetworkConfiguration(s.ctx, &s.setup) == FFS_SUCCESS)
            return FFS_SUCCESS;
        // Clears whatever the failed call may have left in the structure before the fields are
        // filled one by one.
        memset(&s.setup, 0, sizeof s.setup);
        if (!copy_field(s.setup.ssid, sizeof s.setup.ssid, s.set.setup_ssid.c_str()) ||
            !copy_field(s.setup.key, sizeof s.setup.key, s.set.setup_key.c_str()))
            return FFS_ERROR;
        // An empty key means an open network; any other key is taken as a WPA-PSK passphrase.
        s.setup.security = s.set.setup_key.empty() ? FFS_WIFI_SECURITY_OPEN : FFS_WIFI_SECURITY_WPA_PSK;
        return FFS_SUCCESS;
    case FFS_STATE_JOIN_SETUP:
        return ffsConnectToWifi(s.ctx, &s.setup, 0);
    case FFS_STATE_START_SESSION: {
        // Drawn anew on each try, so a retried session start never repeats its nonce on purpose.
        // The 16 bytes travel as 24 Base64 characters.
        uint8_t nonce[16];
        FfsStream_t ns = ffsCreateOutputStream(nonce, sizeof nonce);
        if (ffsRandomFill(s.ctx, &ns) != FFS_SUCCESS)
            return FFS_ERROR;
        json_object *b = json_object_new_object();
        json_object_object_add(b, "model", json_object_new_string(s.model.c_str()));
        json_object_object_add(b, "serial", json_object_new_string(s.serial.c_str()));
        json_object_object_add(b, "productIndex", json_object_new_string(s.product_index.c_str()));
        json_object_object_add(b, "nonce", json_object_new_string(base64_encode(nonce, sizeof nonce).c_str()));
        json_object *a = dss_call(s, "/v1/session/start", b);
        const char *id = a ? text_of(a, "sessionId") : nullptr, *n = a ? text_of(a, "nonce") : nullptr;
        // Both values are required, because later bodies carry the id and state 5 computes its
        // proof from the nonce.
        FFS_RESULT r = id && n ? FFS_SUCCESS : FFS_ERROR;
        if (r == FFS_SUCCESS) {
            s.session_id = id;
            s.dss_nonce = n;
        }
        // Comes after the copies, as `id` and `n` point into the answer. On a failed call `a` is
        // null, which json_object_put accepts.
        json_object_put(a);
        return r;
    }
    case FFS_STATE_AUTHENTICATE: {
        uint8_t k[32], mac[32];
        FfsStream_t ks = ffsCreateOutputStream(k, sizeof k);
        if (ffsComputeECDHKey(s.ctx, &ks) != FFS_SUCCESS)
            return FFS_ERROR;
        // The nonce goes in as the text received, not decoded: PIN "1234" and nonce "abcd" give
        // "1234abcd". A retry of this state uses the same session and nonce again.
        std::string msg = s.pin + s.dss_nonce;
        FfsStream_t key = ffsCreateInputStream(k, 32);
        FfsStream_t data = ffsCreateInputStream((const uint8_t *)msg.data(), (uint32_t)msg.size());
        FfsStream_t out = ffsCreateOutputStream(mac, sizeof mac);
        if (ffsHmacSha256(s.ctx, &key, &data, &out) != FFS_SUCCESS)
            return FFS_ERROR;
        json_object *b = with_session(s);
        json_object_object_add(b, "devicePublicKey",
                               json_object_new_string(base64_encode(s.device_key.data(), s.device_key.size()).c_str()));
        json_object_object_add(b, "pinProof", json_object_new_string(hex(mac, 32).c_str()));
        json_object *a = dss_call(s, "/v1/session/authenticate", b);
        json_object *v = nullptr;
        // A well-signed answer alone is not enough: without a true "authenticated" the state fails
        // and is counted.
        FFS_RESULT r = a && json_object_object_get_ex(a, "authenticated", &v) && json_object_get_boolean(v)
                           ? FFS_SUCCESS
                           : FFS_ERROR;
        json_object_put(a);
        return r;
    }
    case FFS_STATE_REPORT_DEVICE: {
        // The result of the read is not tested; starting at 0 means the report carries a defined
        // number even if nothing is written.
        int32_t reg = 0;
        ffsGetRegistrationState(s.ctx, &reg);
        json_object *b = with_session(s);
        json_object_object_add(b, "registrationState", json_object_new_int(reg));
        json_object_object_add(b, "firmware", json_object_new_string(s.firmware.c_str()));
        json_object_object_add(b, "hardware", json_object_new_string(s.hardware.c_str()));
        json_object_object_add(b, "cpuId", json_object_new_string(s.cpu_id.c_str()));
        json_object *a = dss_call(s, "/v1/device/report", b);
        FFS_RESULT r = a ? FFS_SUCCESS : FFS_ERROR;
        json_object_put(a);
        return r;
    }
    // Before each page the paging call gets the page number and what the service said about the
    // previous one, and decides whether another page follows. When it asks for none, its own
    // result becomes the result of the state, so a paging error ends the loop too. A retry starts
    // again at page 1.
    case FFS_STATE_POST_SCAN: {
        int all = 0;
        for (uint32_t seq = 1;; seq++) {
            int more = 0;
            FFS_RESULT pr = ffsGetWifiScanPaging(s.ctx, seq, s.credentials_found, all, &more);
            if (!more)
                return pr;
            json_object *b = with_session(s);
            json_object_object_add(b, "sequence", json_object_new_int((int)seq));
            json_object *list = json_object_new_array();
            // At most five networks a page, each page going on where the list stood: 12 networks
            // go out as 5, 5 and 2 if paging asks for three pages. A list that has run out still
            // yields a page, with fewer entries or none.
            for (int i = 0; i < 5; i++) {
                FfsWifiScanResult_t e;
                int done = 0;
                if (ffsWifiScanListGetNext(s.ctx, &e, &done) != FFS_SUCCESS || done)
                    break;
                // Six pairs of digits, five colons and the NUL make 18.
                char bssid[18];
                snprintf(bssid, sizeof bssid, "%02x:%02x:%02x:%02x:%02x:%02x", e.bssid[0], e.bssid[1], e.bssid[2],
                         e.bssid[3], e.bssid[4], e.bssid[5]);
                json_object *n = json_object_new_object();
                json_object_object_add(n, "ssid", json_object_new_string(e.ssid));
                json_object_object_add(n, "bssid", json_object_new_string(bssid));
                json_object_object_add(n, "security", json_object_new_int(e.security));
                json_object_object_add(n, "signal", json_object_new_int(e.signal));
                json_object_array_add(list, n);
            }
            json_object_object_add(b, "networks", list);
            json_object *a = dss_call(s, "/v1/wifi/scan", b);
            if (!a)
                return FFS_ERROR;
            json_object *v;
            if (json_object_object_get_ex(a, "credentialsFound", &v))
                s.credentials_found = (uint32_t)json_object_get_int(v);
            // Taken from the latest answer only; an answer without the key sets it back to 0.
            all = json_object_object_get_ex(a, "allCredentialsFound", &v) && json_object_get_boolean(v);
            json_object_put(a);
        }
    }
    case FFS_STATE_GET_CREDENTIALS: {
        // A retry fetches from page 1, so the pages of a failed try are dropped or they would be
        // listed twice.
        s.credentials.clear();
        int all = 0;
        // Bounds the loop at 63 pages should the service never report the end. Reaching the bound
        // is no error: what was collected is kept.
        for (uint32_t seq = 1; seq < 64; seq++) {
            int more = 0;
            if (ffsGetCredentialPaging(s.ctx, seq, all, &more) != FFS_SUCCESS)
                return FFS_ERROR;
            if (!more)
                break;
            json_object *b = with_session(s);
            json_object_object_add(b, "sequence", json_object_new_int((int)seq));
            json_object *a = dss_call(s, "/v1/wifi/credentials", b);
            if (!a)
                return FFS_ERROR;
            json_object *list, *v;
            if (json_object_object_get_ex(a, "credentials", &list) && json_object_is_type(list, json_type_array)) {
                for (size_t i = 0; i < json_object_array_length(list); i++) {
                    json_object *c = json_object_array_get_idx(list, i);
                    FfsWifiConfiguration_t w{};
                    // An entry without an SSID, or with one too long, is skipped; the rest of the
                    // page still counts.
                    if (!copy_field(w.ssid, sizeof w.ssid, text_of(c, "ssid")))
                        continue;
                    // No key is allowed and leaves the field empty, as for an open network; a key
                    // that is too long drops the entry. Without "security" or "priority" the zero
                    // of the initializer stands.
                    const char *k = text_of(c, "key");
                    if (k && !copy_field(w.key, sizeof w.key, k))
                        continue;
                    if (json_object_object_get_ex(c, "security", &v))
                        w.security = json_object_get_int(v);
                    if (json_object_object_get_ex(c, "priority", &v))
                        w.priority = json_object_get_int(v);
                    s.credentials.push_back(w);
                }
            }
            all = json_object_object_get_ex(a, "allCredentialsReturned", &v) && json_object_get_boolean(v);
            json_object_put(a);
        }
        // Having no usable entry counts as an error, so the whole fetch is tried again.
        return s.credentials.empty() ? FFS_ERROR : FFS_SUCCESS;
    }
    case FFS_STATE_SAVE_CREDENTIALS:
        // A retry pushes the list again from its first entry, including those already pushed. The
        // keys must therefore stay intact until every push has succeeded.
        for (const FfsWifiConfiguration_t &w : s.credentials)
            if (ffsWifiConfigurationListPush(s.ctx, &w) != FFS_SUCCESS)
                return FFS_ERROR;
        // No later state reads the keys from the session, so its copies are wiped here.
        for (FfsWifiConfiguration_t &w : s.credentials)
            memset(w.key, 0, sizeof w.key);
        return FFS_SUCCESS;
    case FFS_STATE_LEAVE_SETUP:
        return ffsRemoveWifiConfiguration(s.ctx, s.setup.ssid);
    case FFS_STATE_JOIN_USER:
        return ffsConnectToConfiguredNetworks(s.ctx);
    case FFS_STATE_REPORT_RESULT: {
        json_object *b = with_session(s);
        json_object *list = json_object_new_array();
        FfsConnectionAttemptReport rep;
        // Both 0 and a negative result end the list. With no attempts at all an empty array is
        // still posted.
        while (ffsNextConnectionAttemptReport(s.ctx, &rep) > 0) {
            json_object *n = json_object_new_object();
            json_object_object_add(n, "ssid", json_object_new_string(rep.ssid));
            json_object_object_add(n, "security", json_object_new_int(rep.security));
            json_object_object_add(n, "state", json_object_new_int(rep.state));
            json_object_object_add(n, "code", json_object_new_string(rep.code));
            json_object_array_add(list, n);
        }
        json_object_object_add(b, "attempts", list);
        json_object *a = dss_call(s, "/v1/wifi/result", b);
        FFS_RESULT r = a ? FFS_SUCCESS : FFS_ERROR;
        json_object_put(a);
        return r;
    }
    case FFS_STATE_SESSION_TOKEN: {
        json_object *a = dss_call(s, "/v1/session/complete", with_session(s));
        const char *token = a ? text_of(a, "sessionToken") : nullptr;
        const char *gw = a ? text_of(a, "alexaEventGatewayEndpoint") : nullptr;
        // Storing the token decides the state. The gateway endpoint is optional: it is stored only
        // after the token, and the result of storing it is ignored.
        FFS_RESULT r = token ? ffsSetConfigurationMapValue(s.ctx, "FFS.SessionToken", token) : FFS_ERROR;
        if (r == FFS_SUCCESS && gw)
            ffsSetConfigurationMapValue(s.ctx, "SmartHome.AlexaEventGatewayEndpoint", gw);
        // Has to follow both stores, because `token` and `gw` point into this answer.
        json_object_put(a);
        return r;
    }
    // Nothing is left to do in these two, but the task still passes through them, reading the run
    // flag and publishing each state.
    case FFS_STATE_COMPLETE_SESSION:
    case FFS_STATE_CLEAN_UP:
        return FFS_SUCCESS;
    }
    return FFS_ERROR;
}

// The plain numbers must match the FFS_STATE_ values: 3 to 5 join the setup network, start the
// session and authenticate; 7 to 9 post scans, fetch and keep credentials.
bool counted(int state)
{
    return (state >= 3 && state <= 5) || (state >= 7 && state <= 9);
}

} // namespace

// Gives string literals, which the caller must not free, and never null: unlisted values give
// "UNKNOWN".
extern "C" const char *ffsGetResultString(int result)
{
    switch (result) {
    case FFS_ERROR: return "ERROR";
    case FFS_SUCCESS: return "SUCCESS";
    case FFS_UNDERRUN: return "UNDERRUN";
    case FFS_OVERRUN: return "OVERRUN";
    case FFS_TIMEOUT: return "TIMEOUT";
    case FFS_NOT_IMPLEMENTED: return "NOT_IMPLEMENTED";
    }
    return "UNKNOWN";
}

// All or nothing: if `len` bytes do not fit, the stream is left as it was. A null stream or null
// data is also answered FFS_OVERRUN, even for a length of 0.
extern "C" FFS_RESULT ffsWriteStream(const uint8_t *data, uint32_t len, FfsStream_t *s)
{
    if (!s || !data || ffsStreamSpace(s) < len)
        return FFS_OVERRUN;
    memcpy(s->data + s->write, data, len);
    s->write += len;
    return FFS_SUCCESS;
}

extern "C" int ffsEncodeBase64(const uint8_t *in, uint32_t len, char *out, uint32_t size)
{
    return base64_encode(in, len, out, size);
}

// Points at the static buffer, which the next task start empties and may refill. It is empty when
// the last start found no usable settings.
extern "C" const char *ffs_sdk_dss_host(void)
{
    return g_dss_host;
}

// Runs the states in order on the calling thread and returns only when done, stopped or failed. It
// moves on with state++, so the state values must be consecutive.
extern "C" FFS_RESULT ffsWifiProvisioneeTask(FfsUserContext_s *ctx)
{
    Session s;
    s.ctx = ctx;
    // Cleared before the checks, so that a start without settings does not leave the host of an
    // earlier run.
    g_dss_host[0] = '\0';
    if (!ctx || !load_settings(&s.set)) {
        SLOG(3, "no provisioning settings");
        return FFS_ERROR;
    }
    snprintf(g_dss_host, sizeof g_dss_host, "%s", s.set.host.c_str());
    int state = FFS_STATE_START;
    while (state < FFS_STATE_DONE) {
        int32_t run = 0;
        // A flag that cannot be read counts as a stop. It is looked at only between states, so a
        // state already running finishes first.
        if (ffsGetRunFlag(ctx, &run) != FFS_SUCCESS || !run) {
            SLOG(1, "provisioning stopped before state %d", state);
            return FFS_ERROR;
        }
        ffsSetProvisioningState(ctx, state);
        SLOG(1, "provisioning state %d", state);
        FFS_RESULT r = run_state(s, state);
        if (r == FFS_SUCCESS) {
            state++;
            continue;
        }
        // The && keeps errors of other states out of the counter. Two errors in state 3 and three
        // in state 4 make five; one more in state 8 ends the task there.
        if (counted(state) && ++g_counted_errors < k_error_limit) {
            SLOG(2, "state %d failed (%d of %d)", state, g_counted_errors, k_error_limit);
            // Leaves `state` as it is and goes through the top of the loop, so the run flag is
            // read and the state published again before the retry, which follows without a pause.
            continue;
        }
        SLOG(3, "provisioning ends in state %d", state);
        return FFS_ERROR;
    }
    // The loop stops before the final state, so that one is published here and never passed to
    // run_state.
    ffsSetProvisioningState(ctx, FFS_STATE_DONE);
    SLOG(1, "provisioning state %d", FFS_STATE_DONE);
    return FFS_SUCCESS;
}
