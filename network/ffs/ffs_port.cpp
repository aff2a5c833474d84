// The port's user context, configuration map, paging answers, cryptography
// and log writer (see ffs_port.h). Runs on the provisioning thread unless
// stated.
#include "network/ffs/ffs_port.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include "core/models/models.h"
#include "core/datastore/ds.h"
#include "network/ffs/ffs.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

// Answers what the provisioning task asks of the device: configuration values, paging decisions,
// random bytes, hashes, keys, signatures and logging. One FfsUserContext_t carries the paths,
// buffers, semaphores and flags; ffsInitializeUserContext fills it and ffsDeinitializeUserContext
// takes it apart. Input streams are read from their read position without moving it, while hashes,
// keys and signatures are appended to the output stream. The provisioning state, the run flag and
// the scan position are each read under a mutex of the context.
const uint32_t k_dss_buffer_sizes[4] = {256, 1024, 32, 4096};
int g_log_threshold = 0;
std::mutex g_log_mutex;

std::string rooted(const char *abs)
{
    return orva_path(std::string_view(abs));
}

// All or nothing: when the free space is smaller than `len`, nothing is copied and the write
// position stays where it was.
int write_out(FfsStream_t *s, const void *data, size_t len)
{
    if (!s || !s->data || ffsStreamSpace(s) < len)
        return -1;
    memcpy(s->data + s->write, data, len);
    s->write += (uint32_t)len;
    return 0;
}

FFS_RESULT write_text(FfsStream_t *s, const char *text)
{
    return write_out(s, text, strlen(text)) == 0 ? FFS_SUCCESS : FFS_OVERRUN;
}

// Named semaphores carry the root in their names, so cameras on other roots
// never share one.
void sem_name(const char *base, char *out, size_t size)
{
    snprintf(out, size, "%s.%08x", base, (unsigned)orva_ipc_key(0x46465300));
}

// A semaphore of this name can outlive a process that ended without cleaning up, with its old
// count. Unlinking first and creating with O_EXCL gives a new one that starts at `value`. The
// caller keeps `name`, because sem_gone needs it.
sem_t *sem_fresh(const char *base, unsigned value, char *name, size_t size)
{
    sem_name(base, name, size);
    sem_unlink(name);
    sem_t *s = sem_open(name, O_CREAT | O_EXCL, 0600, value);
    return s == SEM_FAILED ? nullptr : s;
}

void sem_gone(sem_t **s, const char *name)
{
    if (*s) {
        sem_close(*s);
        sem_unlink(name);
        *s = nullptr;
    }
}

// Reads at most size - 1 bytes so that the closing NUL fits; a longer file is cut, and a line end
// in the file is kept.
int read_small_file(const char *abs, char *out, size_t size)
{
    FILE *f = fopen(rooted(abs).c_str(), "r");
    if (!f)
        return -1;
    size_t n = fread(out, 1, size - 1, f);
    fclose(f);
    out[n] = '\0';
    return (int)n;
}

// The state and run flag accessors: refused without a context (or `ok`
// false: a missing out argument), else `f` under the context's lock `m`.
template <typename F>
FFS_RESULT under_lock(FfsUserContext_t *ctx, bool ok, pthread_mutex_t FfsUserContext_t::*m, F f)
{
    if (!ctx || !ok)
        return FFS_ERROR;
    // `m` picks the mutex, so one helper serves both state_mutex and run_mutex. They are not
    // recursive, so `f` must not call an accessor that takes the same one.
    pthread_mutex_lock(&(ctx->*m));
    f();
    pthread_mutex_unlock(&(ctx->*m));
    return FFS_SUCCESS;
}

} // namespace

extern "C" const FfsFailureDetails ffs_failure_ap_not_found = {"CONNECTING_TO_NETWORK", "AP not found",
                                                                "AP not found", "3:16:0:1"};
extern "C" const FfsFailureDetails ffs_failure_limited_connectivity = {
    "CONNECTING_TO_NETWORK", "Limited connectivity", "Limited connectivity", "3:5:0:1"};
extern "C" const FfsFailureDetails ffs_failure_internal = {"UNKNOWN", "Internal failure", "Internal failure",
                                                            "0:0:0:0"};
extern "C" const FfsFailureDetails ffs_failure_none = {nullptr, nullptr, nullptr, nullptr};

// ---- log writer

extern "C" void ffs_log_set_threshold(int level)
{
    g_log_threshold = level;
}

extern "C" void ffsRaspbianLog(int level, const char *function, int line, const char *format, ...)
{
    // The range check also guards the index into k_levels, which has four entries.
    if (level < g_log_threshold || level < 0 || level > 3 || !format)
        return;
    // Looked up on each call, so creating or removing the marker file switches logging while the
    // program runs.
    if (access(rooted(FFS_LOG_MARKER).c_str(), F_OK) != 0)
        return;
    static const char *const k_levels[] = {"[DEBUG]", "[INFO]", "[WARNING]", "[ERROR]"};
    std::lock_guard<std::mutex> lk(g_log_mutex);
    struct timespec ts;
    orva_clock_gettime(&ts);
    struct tm tm;
    time_t t = ts.tv_sec;
    gmtime_r(&t, &tm);
    char stamp[40];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    printf("%s %s ", stamp, k_levels[level]);
    if (function)
        printf("%s:%d: ", function, line);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

// Dumps the unread part of the stream, 16 bytes to a row, without consuming it. Row offsets count
// from the read position, not from the start of the buffer. There is no level here, so the
// threshold does not apply.
extern "C" void ffsRaspbianLogBytes(const char *title, const FfsStream_t *stream)
{
    if (!stream || access(rooted(FFS_LOG_MARKER).c_str(), F_OK) != 0)
        return;
    std::lock_guard<std::mutex> lk(g_log_mutex);
    printf("%s\n", title ? title : "");
    const uint8_t *p = stream->data + stream->read;
    uint32_t n = ffsStreamUnread(stream);
    for (uint32_t off = 0; off < n; off += 16) {
        char hex[64] = {}, text[17] = {};
        size_t h = 0;
        for (uint32_t i = 0; i < 16 && off + i < n; i++) {
            // Each byte takes three characters and the eighth one more, so a full row has 16 * 3 +
            // 1 = 49, the width in the printf below. Shorter rows are padded to it, which keeps
            // the text column aligned.
            h += (size_t)snprintf(hex + h, sizeof hex - h, " %02x%s", p[off + i], i == 7 ? " " : "");
            text[i] = (p[off + i] >= 0x20 && p[off + i] < 0x7f) ? (char)p[off + i] : '.';
        }
        printf("%04x:%-49s  %s\n", off, hex, text);
    }
    fflush(stdout);
}

// ---- configuration

extern "C" int ffs_model_info_lookup(const char *file, const char *key, char *out, size_t max)
{
    if (!file || !key || !out)
        return -1;
    FILE *f = fopen(rooted(file).c_str(), "r");
    if (!f)
        return -1;
    char line[512];
    int found = -1;
    // The first line that contains the key wins, and the rest of that line is the value: with the
    // key "X1_pid=", the line "X1_pid=AB12" gives "AB12". `out` stays untouched when no line
    // matches.
    while (fgets(line, sizeof line, f)) {
        char *k = strstr(line, key);
        if (!k)
            continue;
        char *v = k + strlen(key);
        v[strcspn(v, "\r\n")] = '\0';
        // Up to `max` characters are copied and the NUL follows them, so `out` needs max + 1
        // bytes: a caller with a 32-byte array passes 31.
        size_t n = strnlen(v, max);
        memcpy(out, v, n);
        out[n] = '\0';
        found = 0;
        break;
    }
    fclose(f);
    return found;
}

// Fills the device entries that ffsGetConfigurationMapValue hands out later. Only an unreadable
// device record is an error; a missing pin file leaves the pin empty, and a missing product index
// gets the default.
extern "C" FFS_RESULT ffsInitializeConfigurationMap(FfsUserContext_t *ctx)
{
    DeviceBasicInfo bi{};
    if (ds_read(DEVICE_INFO_BASIC_PATH, &bi, sizeof bi) < 0)
        return FFS_ERROR;
    snprintf(ctx->model_number, sizeof ctx->model_number, "%s", bi.device_model);
    // The serial number is the MAC address as twelve upper-case hex digits without separators:
    // 02:00:5e:10:00:01 becomes "02005E100001".
    snprintf(ctx->serial_number, sizeof ctx->serial_number, "%02X%02X%02X%02X%02X%02X", bi.mac[0], bi.mac[1],
             bi.mac[2], bi.mac[3], bi.mac[4], bi.mac[5]);
    snprintf(ctx->hardware_version, sizeof ctx->hardware_version, "%s", bi.hw_version);
    snprintf(ctx->firmware_version, sizeof ctx->firmware_version, "%s", bi.sw_version);
    char pin[16] = {};
    if (read_small_file(FFS_DEVICE_PIN_PATH, pin, sizeof pin) < 0)
        pin[0] = '\0';
    snprintf(ctx->pin, sizeof ctx->pin, "%.9s", pin);
    char key[16];
    // The suffix takes five of the 15 characters, so a model name of up to 10 characters fits
    // whole.
    snprintf(key, sizeof key, "%.*s", 15, (std::string(bi.device_model) + "_pid=").c_str());   // cut to 15 characters
    if (ffs_model_info_lookup(FFS_MODEL_INFO_PATH, key, ctx->product_index, 4) < 0) {
        ffsRaspbianLog(1, __func__, __LINE__, "no PRODUCT_INDEX match the model, use default");
        snprintf(ctx->product_index, sizeof ctx->product_index, "%s", FFS_DEFAULT_PRODUCT_INDEX);
    }
    ctx->config_map_ready = 1;
    return FFS_SUCCESS;
}

// Chooses the file from which ffsComputeECDHKey, ffsVerifySignature and
// ffsGetCloudDerEncodedPublicKey later read the public key, so it has to run before them.
extern "C" FFS_RESULT ffsSetMultiModelDpssInfo(FfsUserContext_t *ctx)
{
    DeviceBasicInfo bi{};
    ds_read(DEVICE_INFO_BASIC_PATH, &bi, sizeof bi);
    char key[17];
    snprintf(key, sizeof key, "%.*s", 16, (std::string(bi.device_model) + "_dpss=").c_str());   // cut to 16 characters
    char value[32] = {};
    // The lookup also succeeds for a key with nothing after it. Such a value would make the path a
    // bare directory, so it takes the default too.
    if (ffs_model_info_lookup(FFS_MODEL_INFO_PATH, key, value, 31) == 0 && value[0]) {
        snprintf(ctx->dss_public_key_path, sizeof ctx->dss_public_key_path, "/etc/data/dss_certificates/%s", value);
    } else {
        ffsRaspbianLog(1, __func__, __LINE__, "no DPSS_PATH  match the model, use default");
        snprintf(ctx->dss_public_key_path, sizeof ctx->dss_public_key_path, "%s", FFS_DPSS_DEFAULT_PATH);
    }
    return FFS_SUCCESS;
}

// Searches the table of plain strings first, then the two keys whose value is read from a
// certificate or key file. Text is appended without its NUL, so the reader takes the length from
// the stream. DSS.Host, DSS.Port and unknown keys give FFS_NOT_IMPLEMENTED with nothing written.
extern "C" FFS_RESULT ffsGetConfigurationMapValue(FfsUserContext_t *ctx, const char *key, FfsStream_t *value)
{
    if (!ctx || !key || !value)
        return FFS_ERROR;
    struct Entry {
        const char *key;
        const char *text;
    } const entries[] = {
        {"DeviceInformation.ManufacturerName", "Ostrel"},
        {"DeviceInformation.ModelNumber", ctx->model_number},
        {"DeviceInformation.SerialNumber", ctx->serial_number},
        {"DeviceInformation.SoftwareVersionIndex", "1.1.0"},
        {"DeviceInformation.Pin", ctx->pin},
        {"DeviceInformation.HardwareVersion", ctx->hardware_version},
        {"DeviceInformation.FirmwareVersion", ctx->firmware_version},
        {"DeviceInformation.CpuId", FFS_CPU_ID},
        {"DeviceInformation.BleDeviceName", "Vorn Camera"},
        {"DeviceInformation.ProductIndex", ctx->product_index},
    };
    for (const Entry &e : entries)
        if (strcmp(key, e.key) == 0)
            return write_text(value, e.text);
    if (strcmp(key, "DeviceInformation.PublicKey") == 0)
        return ffsGetDeviceDerEncodedPublicKey(ctx, value);
    if (strcmp(key, "DSS.PublicKey") == 0)
        return ffsGetCloudDerEncodedPublicKey(ctx, value);
    if (strcmp(key, "DSS.Host") == 0) {
        ffsRaspbianLog(1, __func__, __LINE__, "No custom DSS host provided.");
        return FFS_NOT_IMPLEMENTED;
    }
    if (strcmp(key, "DSS.Port") == 0) {
        ffsRaspbianLog(1, __func__, __LINE__, "No custom DSS port provided");
        return FFS_NOT_IMPLEMENTED;
    }
    ffsRaspbianLog(2, __func__, __LINE__, "Unknown configuration key \"%s\"", key);
    return FFS_NOT_IMPLEMENTED;
}

// Accepts two keys and passes their values to the ffs module, not to the context. A value that is
// too long gives FFS_OVERRUN, any other key FFS_NOT_IMPLEMENTED. The log names the key but leaves
// out the value.
extern "C" FFS_RESULT ffsSetConfigurationMapValue(FfsUserContext_t *ctx, const char *key, const char *value)
{
    if (!ctx || !key || !value)
        return FFS_ERROR;
    ffsRaspbianLog(1, __func__, __LINE__, "Storing configuration entry with key: %s", key);
    if (strcmp(key, "FFS.SessionToken") == 0) {
        if (ffs_store_session_token(value) < 0)
            return FFS_OVERRUN;
        ffsRaspbianLog(1, __func__, __LINE__, "storing FFS.SessionToken finished");
        return FFS_SUCCESS;
    }
    if (strcmp(key, "SmartHome.AlexaEventGatewayEndpoint") == 0) {
        if (ffs_store_alexa_endpoint(value) < 0)
            return FFS_OVERRUN;
        ffsRaspbianLog(1, __func__, __LINE__, "storing %s finished", key);
        return FFS_SUCCESS;
    }
    ffsRaspbianLog(2, __func__, __LINE__, "Client does not support storing this configuration");
    return FFS_NOT_IMPLEMENTED;
}

extern "C" FFS_RESULT ffsSetRegistrationToken(FfsUserContext_t *, const char *)
{
    ffsRaspbianLog(1, __func__, __LINE__, "Storing registration token:");
    return FFS_SUCCESS;
}

// Reports completion at once, whether or not ffsSetRegistrationToken was called, so there is no
// registration to wait for.
extern "C" FFS_RESULT ffsGetRegistrationState(FfsUserContext_t *, int32_t *state)
{
    if (!state)
        return FFS_ERROR;
    *state = FFS_REG_COMPLETE;
    return FFS_SUCCESS;
}

// Sets up streams over the context's own buffers: 256 bytes for the host, 1024 for the session, 32
// for the nonce and 4096 for the body. The memory stays with the context and is gone after
// ffsDeinitializeUserContext. A further call hands out the same memory again, so streams from an
// earlier call must no longer be in use.
extern "C" FFS_RESULT ffsDssClientGetBuffers(FfsUserContext_t *ctx, FfsStream_t *host, FfsStream_t *session,
                                             FfsStream_t *nonce, FfsStream_t *body)
{
    FfsStream_t *out[4] = {host, session, nonce, body};
    for (int i = 0; i < 4; i++) {
        if (!ctx || !ctx->dss_buffers[i] || !out[i]) {
            ffsRaspbianLog(3, __func__, __LINE__, "One or more DSS buffers not allocated");
            return FFS_ERROR;
        }
        *out[i] = ffsCreateOutputStream(ctx->dss_buffers[i], k_dss_buffer_sizes[i]);
    }
    return FFS_SUCCESS;
}

extern "C" FFS_RESULT ffsGetProvisioningState(FfsUserContext_t *ctx, int32_t *state)
{
    return under_lock(ctx, state != nullptr, &FfsUserContext_t::state_mutex, [&] { *state = ctx->provisioning_state; });
}

extern "C" FFS_RESULT ffsSetProvisioningState(FfsUserContext_t *ctx, int32_t state)
{
    return under_lock(ctx, true, &FfsUserContext_t::state_mutex, [&] { ctx->provisioning_state = state; });
}

// The answer joins this context's flag with the module's. Setting the context's flag to 1
// therefore does not revive a run that the module has ended.
extern "C" FFS_RESULT ffsGetRunFlag(FfsUserContext_t *ctx, int32_t *flag)
{
    // Onboarding's end clears the module's running flag: the task ends too.
    return under_lock(ctx, flag != nullptr, &FfsUserContext_t::run_mutex,
                      [&] { *flag = ctx->run_flag && ffs_provisioning_running(); });
}

extern "C" FFS_RESULT ffsSetRunFlag(FfsUserContext_t *ctx, int32_t flag)
{
    return under_lock(ctx, true, &FfsUserContext_t::run_mutex, [&] { ctx->run_flag = flag; });
}

// Decides whether another page of scan results follows. With scan_next 10 and scan_count 12,
// sequence 2 sets *more to 1, while sequence 5 ends the paging with 0 although results are left.
extern "C" FFS_RESULT ffsGetWifiScanPaging(FfsUserContext_t *ctx, uint32_t sequence, uint32_t credentials_found,
                                           int all_found, int *more)
{
    if (!ctx || !more)
        return FFS_ERROR;
    *more = 0;
    if (all_found || sequence >= 5)
        return FFS_SUCCESS;
    pthread_mutex_lock(&ctx->wifi.scan_mutex);
    int left = ctx->wifi.scan_next < ctx->wifi.scan_count;
    pthread_mutex_unlock(&ctx->wifi.scan_mutex);
    if (left) {
        *more = 1;
        return FFS_SUCCESS;
    }
    // Nothing is left to send: if credentials were found the paging ends normally, if none were
    // found it is an error.
    return credentials_found > 0 ? FFS_SUCCESS : FFS_ERROR;
}

// There is no page limit here: *more stays 1 until the caller reports that all credentials were
// returned.
extern "C" FFS_RESULT ffsGetCredentialPaging(FfsUserContext_t *ctx, uint32_t, int all_returned, int *more)
{
    if (!ctx || !more)
        return FFS_ERROR;
    *more = all_returned ? 0 : 1;
    return FFS_SUCCESS;
}

extern "C" FFS_RESULT ffsGetSetupNetworkConfiguration(FfsUserContext_t *, FfsWifiConfiguration_t *)
{
    return FFS_NOT_IMPLEMENTED;
}

// ---- cryptography

namespace {

// A random generator that lives for one call. The constructor cannot return an error, so `ret`
// keeps the seeding result and users must check that it is 0 before drawing bytes.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int ret;
    explicit Drbg(const char *pers)
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, (const unsigned char *)pers, strlen(pers));
    }
    ~Drbg()
    {
        // The generator refers to the entropy context, so it is freed first.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Frees the key on every way out of a function, which the early returns below rely on.
struct Pk {
    mbedtls_pk_context pk;
    Pk() { mbedtls_pk_init(&pk); }
    ~Pk() { mbedtls_pk_free(&pk); }
};

int parse_private(Pk &k, const char *abs)
{
    return mbedtls_pk_parse_keyfile(&k.pk, rooted(abs).c_str(), nullptr);
}

// A public key file, or the public key of a certificate file.
int parse_public(Pk &k, const char *abs)
{
    std::string path = rooted(abs);
    if (mbedtls_pk_parse_public_keyfile(&k.pk, path.c_str()) == 0)
        return 0;
    // The failed attempt may have left something in the key context, and the second parse needs a
    // fresh one.
    mbedtls_pk_free(&k.pk);
    mbedtls_pk_init(&k.pk);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int r = mbedtls_x509_crt_parse_file(&crt, path.c_str());
    if (r == 0) {
        unsigned char der[512];
        int n = mbedtls_pk_write_pubkey_der(&crt.pk, der, sizeof der);
        // The key is copied through its DER form because the certificate owns the original and
        // frees it below. mbedtls writes DER at the end of the buffer, so a key of 91 bytes starts
        // at der + 512 - 91 = der + 421.
        r = n > 0 ? mbedtls_pk_parse_public_key(&k.pk, der + sizeof der - n, (size_t)n) : -1;
    }
    mbedtls_x509_crt_free(&crt);
    return r;
}

// Works in a local buffer because mbedtls writes from its end backwards, while the stream needs
// the bytes at its write position. A key over 512 bytes is an error, too little space in the
// stream an overrun.
FFS_RESULT pubkey_der(mbedtls_pk_context *pk, FfsStream_t *out)
{
    unsigned char der[512];
    int n = mbedtls_pk_write_pubkey_der(pk, der, sizeof der);
    if (n <= 0)
        return FFS_ERROR;
    return write_out(out, der + sizeof der - n, (size_t)n) == 0 ? FFS_SUCCESS : FFS_OVERRUN;
}

} // namespace

// Fills all the space that is left, so the capacity sets the amount: an empty 32-byte stream gets
// 32 bytes. A request above mbedtls's limit for one call fails, and the write position then stays.
extern "C" FFS_RESULT ffsRandomFill(FfsUserContext_t *, FfsStream_t *out)
{
    if (!out || !out->data)
        return FFS_ERROR;
    Drbg d("ffs");
    if (d.ret != 0 || mbedtls_ctr_drbg_random(&d.drbg, out->data + out->write, ffsStreamSpace(out)) != 0)
        return FFS_ERROR;
    out->write = out->capacity;
    return FFS_SUCCESS;
}

// The space is checked up front, so appending the 32 bytes cannot fail and its result need not be
// looked at.
extern "C" FFS_RESULT ffsSha256(FfsUserContext_t *, FfsStream_t *in, FfsStream_t *out)
{
    if (!in || !out || ffsStreamSpace(out) < 32)
        return FFS_ERROR;
    unsigned char d[32];
    if (mbedtls_sha256_ret(in->data + in->read, ffsStreamUnread(in), d, 0) != 0)
        return FFS_ERROR;
    write_out(out, d, 32);
    return FFS_SUCCESS;
}

// Key and data stay unread, so the same key stream can serve for several calls.
extern "C" FFS_RESULT ffsHmacSha256(FfsUserContext_t *, FfsStream_t *key, FfsStream_t *data, FfsStream_t *out)
{
    if (!key || !data || !out || ffsStreamSpace(out) < 32)
        return FFS_ERROR;
    unsigned char d[32];
    if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key->data + key->read, ffsStreamUnread(key),
                        data->data + data->read, ffsStreamUnread(data), d) != 0)
        return FFS_ERROR;
    write_out(out, d, 32);
    return FFS_SUCCESS;
}

// Combines the device's private key with the public key chosen by ffsSetMultiModelDpssInfo; both
// must lie on the same curve. The result is the SHA-256 of the raw shared secret, so it has 32
// bytes whatever the curve.
extern "C" FFS_RESULT ffsComputeECDHKey(FfsUserContext_t *ctx, FfsStream_t *out)
{
    if (!ctx || !out || ffsStreamSpace(out) < 32)
        return FFS_ERROR;
    Pk priv, pub;
    // mbedtls_pk_ec gives a usable key only for EC types, so both types are tested before it is
    // called.
    if (parse_private(priv, ctx->device_key_path) != 0 || parse_public(pub, ctx->dss_public_key_path) != 0 ||
        mbedtls_pk_get_type(&priv.pk) != MBEDTLS_PK_ECKEY || !mbedtls_pk_can_do(&pub.pk, MBEDTLS_PK_ECKEY)) {
        ffsRaspbianLog(3, __func__, __LINE__, "pk parse fail\n");
        return FFS_ERROR;
    }
    mbedtls_ecdh_context ecdh;
    mbedtls_ecdh_init(&ecdh);
    FFS_RESULT r = FFS_ERROR;
    Drbg d("ecdh");
    if (mbedtls_ecdh_get_params(&ecdh, mbedtls_pk_ec(priv.pk), MBEDTLS_ECDH_OURS) != 0 ||
        mbedtls_ecdh_get_params(&ecdh, mbedtls_pk_ec(pub.pk), MBEDTLS_ECDH_THEIRS) != 0) {
        ffsRaspbianLog(3, __func__, __LINE__, "get ecdh param fail\n");
    } else {
        unsigned char secret[66];
        size_t n = 0;
        if (d.ret != 0 ||
            mbedtls_ecdh_calc_secret(&ecdh, &n, secret, sizeof secret, mbedtls_ctr_drbg_random, &d.drbg) != 0) {
            ffsRaspbianLog(3, __func__, __LINE__, "ecdh fail\n");
        } else {
            unsigned char h[32];
            mbedtls_sha256_ret(secret, n, h, 0);
            write_out(out, h, 32);
            mbedtls_platform_zeroize(secret, sizeof secret);
            r = FFS_SUCCESS;
        }
    }
    // Reached after a failure as well, since no branch above returns early.
    mbedtls_ecdh_free(&ecdh);
    return r;
}

// Hashes the unread payload with SHA-256 and appends a DER-encoded ECDSA signature made with the
// device key. The length of such a signature varies, so the caller takes it from the stream.
extern "C" FFS_RESULT ffsSignPayload(FfsUserContext_t *ctx, FfsStream_t *payload, FfsStream_t *signature)
{
    if (!ctx || !payload || !signature)
        return FFS_ERROR;
    unsigned char hash[32];
    mbedtls_sha256_ret(payload->data + payload->read, ffsStreamUnread(payload), hash, 0);
    Drbg d("https");
    if (d.ret != 0) {
        ffsRaspbianLog(3, __func__, __LINE__, "ctr_drbg_seed ret:%d\n", d.ret);
        return FFS_ERROR;
    }
    Pk k;
    // A context that has not been through ffsInitializeUserContext may carry no key path; the
    // fixed path serves then.
    if (parse_private(k, ctx->device_key_path ? ctx->device_key_path : FFS_DEVICE_KEY_PATH) != 0) {
        ffsRaspbianLog(3, __func__, __LINE__, "pk parse fail\n");
        return FFS_ERROR;
    }
    if (!mbedtls_pk_can_do(&k.pk, MBEDTLS_PK_ECDSA)) {
        ffsRaspbianLog(3, __func__, __LINE__, "Not support ECDSA\n");
        return FFS_ERROR;
    }
    // Has room for the largest ECDSA signature mbedtls can make. That matters because
    // mbedtls_pk_sign is not told the size of the buffer and only reports the length in `n`.
    unsigned char sig[MBEDTLS_ECDSA_MAX_LEN];
    size_t n = 0;
    if (mbedtls_pk_sign(&k.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &n, mbedtls_ctr_drbg_random, &d.drbg) != 0) {
        ffsRaspbianLog(3, __func__, __LINE__, "pk sign fail\n");
        return FFS_ERROR;
    }
    return write_out(signature, sig, n) == 0 ? FFS_SUCCESS : FFS_OVERRUN;
}

// The return value tells whether the check could be made, *valid whether the signature matched. A
// wrong signature gives FFS_SUCCESS with *valid at 0, so callers must look at both.
extern "C" FFS_RESULT ffsVerifySignature(FfsUserContext_t *ctx, FfsStream_t *payload, FfsStream_t *signature,
                                         int *valid)
{
    if (!ctx || !payload || !signature || !valid)
        return FFS_ERROR;
    *valid = 0;
    Pk k;
    if (parse_public(k, ctx->dss_public_key_path) != 0)
        return FFS_ERROR;
    unsigned char hash[32];
    mbedtls_sha256_ret(payload->data + payload->read, ffsStreamUnread(payload), hash, 0);
    *valid = mbedtls_pk_verify(&k.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature->data + signature->read,
                               ffsStreamUnread(signature)) == 0;
    return FFS_SUCCESS;
}

extern "C" FFS_RESULT ffsGetDeviceDerEncodedPublicKey(FfsUserContext_t *ctx, FfsStream_t *out)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int r = mbedtls_x509_crt_parse_file(&crt, rooted(ctx->device_cert_path).c_str());
    if (r != 0) {
        ffsRaspbianLog(3, __func__, __LINE__, " failed\n  !  mbedtls_x509_crt_parse_file(2) returned -0x%x\n\n",
                       (unsigned)-r);
        mbedtls_x509_crt_free(&crt);
        return FFS_ERROR;
    }
    // Remembered so that the dump below shows the new key only, not what the stream held before.
    uint32_t start = out->write;
    FFS_RESULT res = pubkey_der(&crt.pk, out);
    mbedtls_x509_crt_free(&crt);
    if (res != FFS_SUCCESS) {
        ffsRaspbianLog(3, __func__, __LINE__, "get pubkey error, ret=%d", (int)res);
        return res;
    }
    FfsStream_t dump = {out->write, start, out->write, out->data};
    ffsRaspbianLogBytes("device pub key", &dump);
    return FFS_SUCCESS;
}

// Reads the key file anew on each call. It may hold a bare public key or a certificate; the output
// has the same DER form either way.
extern "C" FFS_RESULT ffsGetCloudDerEncodedPublicKey(FfsUserContext_t *ctx, FfsStream_t *out)
{
    Pk k;
    if (parse_public(k, ctx->dss_public_key_path) != 0)
        return FFS_ERROR;
    uint32_t start = out->write;
    FFS_RESULT res = pubkey_der(&k.pk, out);
    if (res == FFS_SUCCESS) {
        FfsStream_t dump = {out->write, start, out->write, out->data};
        ffsRaspbianLogBytes("cloud pub key", &dump);
    }
    return res;
}

// Keeps the DER key in the context. After a failure the stored length is 0, because nothing was
// appended.
extern "C" FFS_RESULT ffsInitializeDevicePublicKey(FfsUserContext_t *ctx)
{
    FfsStream_t s = ffsCreateOutputStream(ctx->device_public_key, sizeof ctx->device_public_key);
    FFS_RESULT r = ffsGetDeviceDerEncodedPublicKey(ctx, &s);
    ctx->device_public_key_len = s.write;
    return r;
}

// ---- user context

extern "C" FFS_RESULT ffsInitializeUserContext(FfsUserContext_t *ctx)
{
    if (!ctx)
        return FFS_ERROR;
    // Old contents are overwritten without being released, so a context in use must go through
    // ffsDeinitializeUserContext first. The zeroed pointers also let the cleanup run after a
    // partial setup.
    memset(ctx, 0, sizeof *ctx);
    FfsWifiContext *w = &ctx->wifi;
    snprintf(w->interface, sizeof w->interface, "wlan0");
    snprintf(w->driver, sizeof w->driver, "wext");
    pthread_mutex_init(&w->scan_mutex, nullptr);
    pthread_mutex_init(&w->queue_mutex, nullptr);
    pthread_mutex_init(&ctx->state_mutex, nullptr);
    pthread_mutex_init(&ctx->run_mutex, nullptr);
    // Set before the steps that can fail: ffsDeinitializeUserContext refuses a context without it,
    // and the semaphores and buffers would then stay behind.
    ctx->initialized = 1;
    ctx->run_flag = 1;
    ctx->dss_cert_dir = FFS_DSS_CERT_DIR;
    ctx->device_cert_path = FFS_DEVICE_CERT_PATH;
    ctx->device_key_path = FFS_DEVICE_KEY_PATH;
    ctx->wifi_sem = sem_fresh(FFS_WIFI_SEM_NAME, 0, ctx->wifi_sem_name, sizeof ctx->wifi_sem_name);
    ctx->scan_sem = sem_fresh(FFS_SCAN_SEM_NAME, 0, ctx->scan_sem_name, sizeof ctx->scan_sem_name);
    for (int i = 0; i < 4; i++)
        ctx->dss_buffers[i] = (uint8_t *)calloc(1, k_dss_buffer_sizes[i]);
    bool ok = ctx->wifi_sem && ctx->scan_sem && ctx->dss_buffers[0] && ctx->dss_buffers[1] && ctx->dss_buffers[2] &&
              ctx->dss_buffers[3];
    // Each step runs only if those before it succeeded. The last one needs device_cert_path, which
    // is set above.
    ok = ok && ffsInitializeConfigurationMap(ctx) == FFS_SUCCESS;
    ok = ok && ffsSetMultiModelDpssInfo(ctx) == FFS_SUCCESS;
    ok = ok && ffsInitializeDevicePublicKey(ctx) == FFS_SUCCESS;
    if (!ok) {
        ffsRaspbianLog(3, __func__, __LINE__, "Failed to initialize user context");
        ffsDeinitializeUserContext(ctx);
        return FFS_ERROR;
    }
    return FFS_SUCCESS;
}

// Also cleans up after a setup that failed half way, so missing semaphores and buffers are
// tolerated. No other thread may still use the context, because its mutexes are destroyed here. A
// second call finds `initialized` at 0 and returns FFS_ERROR.
extern "C" FFS_RESULT ffsDeinitializeUserContext(FfsUserContext_t *ctx)
{
    if (!ctx || !ctx->initialized)
        return FFS_ERROR;
    // A failure here is only logged, so that the remaining resources are still released.
    if (ffsHttpDestroy(ctx) != FFS_SUCCESS)
        ffsRaspbianLog(3, __func__, __LINE__, "Failed to deinitialize http connection");
    ctx->config_map_ready = 0;
    sem_gone(&ctx->wifi_sem, ctx->wifi_sem_name);
    sem_gone(&ctx->scan_sem, ctx->scan_sem_name);
    for (uint8_t *&b : ctx->dss_buffers) {
        free(b);
        b = nullptr;
    }
    pthread_mutex_destroy(&ctx->wifi.scan_mutex);
    pthread_mutex_destroy(&ctx->wifi.queue_mutex);
    pthread_mutex_destroy(&ctx->state_mutex);
    pthread_mutex_destroy(&ctx->run_mutex);
    ctx->initialized = 0;
    return FFS_SUCCESS;
}
