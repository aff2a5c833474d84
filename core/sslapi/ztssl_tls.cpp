// TLS client and server contexts of the ztssl layer, with the program's
// certificate policy.
#include "core/sslapi/sslapi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mbedtls/error.h>

#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

// Wraps mbedTLS connections in one heap record that holds the socket, configuration, certificates,
// keys and generator together, because the library keeps pointers between them. A client goes
// through init, host name, an optional connect, setup with a descriptor, handshake, transfer and
// free. A certificate server gets its socket after init, while a pre-shared-key server takes it
// during init; both then share the handshake and free calls. The verify callback re-judges
// certificate dates before the library acts on the flags. The read and write helpers differ mainly
// in how they treat a socket that is not ready.
const char kClientPers[] = "mbedtls-zt";
const char kServerPers[] = "mbedtls-ztserver";

// Initialises every library context of a zero-filled record, so that a
// free releases it whatever point the creation reached.
ztssl_client_ctx *ctx_alloc()
{
    // The zero fill also matters to later code: an empty host, cleared tolerance flags and
    // ready-made list terminators all come from it.
    auto *ctx = static_cast<ztssl_client_ctx *>(calloc(1, sizeof(ztssl_client_ctx)));
    if (!ctx) {
        fprintf(stderr, "Calloc mem error.\n");
        return nullptr;
    }
    mbedtls_net_init(&ctx->net);
    mbedtls_net_init(&ctx->accepted);
    mbedtls_ssl_init(&ctx->ssl);
    mbedtls_ssl_config_init(&ctx->conf);
    mbedtls_x509_crt_init(&ctx->chain);
    mbedtls_pk_init(&ctx->key);
    mbedtls_x509_crt_init(&ctx->own_cert);
    mbedtls_pk_init(&ctx->own_key);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    mbedtls_entropy_init(&ctx->entropy);
    return ctx;
}

// Closes both sockets too, so a descriptor stored in the record belongs to it from then on. A
// close-notify has to go out before this call. The TLS context goes before the configuration it
// points to, and the generator before its entropy source.
void ctx_release(ztssl_client_ctx *ctx)
{
    mbedtls_net_free(&ctx->net);
    mbedtls_net_free(&ctx->accepted);
    mbedtls_x509_crt_free(&ctx->chain);
    mbedtls_pk_free(&ctx->key);
    mbedtls_x509_crt_free(&ctx->own_cert);
    mbedtls_pk_free(&ctx->own_key);
    mbedtls_ssl_free(&ctx->ssl);
    mbedtls_ssl_config_free(&ctx->conf);
    mbedtls_ctr_drbg_free(&ctx->drbg);
    mbedtls_entropy_free(&ctx->entropy);
    free(ctx);
}

int seed(ztssl_client_ctx *ctx, const char *pers, size_t len)
{
    int ret = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy,
                                    reinterpret_cast<const unsigned char *>(pers), len);
    if (ret != 0)
        fprintf(stderr, " failed\n  ! mbedtls_ctr_drbg_seed returned -0x%04x\n", (unsigned)-ret);
    return ret;
}

// Seeds the generator and gives the configuration the library's defaults
// for a stream client or server (`endpoint`), with that generator.
int configure(ztssl_client_ctx *ctx, int endpoint)
{
    // The - 1 leaves the terminating NUL out of the personalisation string.
    int ret = endpoint == MBEDTLS_SSL_IS_CLIENT ? seed(ctx, kClientPers, sizeof kClientPers - 1)
                                                : seed(ctx, kServerPers, sizeof kServerPers - 1);
    if (ret != 0)
        return ret;
    // Sets the library's default cipher suites and curves, so a caller's own lists have to be
    // applied after configure or they would be overwritten.
    ret = mbedtls_ssl_config_defaults(&ctx->conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_ssl_config_defaults returned -0x%04x\n", (unsigned)-ret);
        return ret;
    }
    mbedtls_ssl_conf_rng(&ctx->conf, mbedtls_ctr_drbg_random, &ctx->drbg);
    return 0;
}

// The CA path naming the Frustration-Free Setup service, as given or as
// mapped under the root.
bool is_ffs_ca(const char *ca)
{
    if (strcmp(ca, ZTSSL_FFS_CA_PATH) == 0)
        return true;
    return orva_path(ZTSSL_FFS_CA_PATH) == ca;
}

// Gives the client its own certificate and key to present when the server asks for one. Both are
// parsed into the record because the configuration only points to them. Unlike load_ca, any
// nonzero parse result is a failure here. Needs configure to have run.
int load_device_cert(ztssl_client_ctx *ctx)
{
    std::string cert = orva_path(ZTSSL_FFS_DEVICE_CERT);
    std::string key = orva_path(ZTSSL_FFS_DEVICE_KEY);
    int ret = mbedtls_x509_crt_parse_file(&ctx->own_cert, cert.c_str());
    if (ret != 0) {
        fprintf(stderr, "parse ffs device cert failed\n");
        return -1;
    }
    ret = mbedtls_pk_parse_keyfile(&ctx->own_key, key.c_str(), "");
    if (ret != 0) {
        fprintf(stderr, "parse ffs device prikey failed\n");
        return -1;
    }
    ret = mbedtls_ssl_conf_own_cert(&ctx->conf, &ctx->own_cert, &ctx->own_key);
    if (ret != 0) {
        fprintf(stderr, "ffs config own cert failed\n");
        return -1;
    }
    return 0;
}

int load_ca(ztssl_client_ctx *ctx, const char *ca)
{
    struct stat st;
    // A path that does not exist fails here, before parsing, since a negative parse result further
    // down is not treated as an error.
    if (stat(ca, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        fprintf(stderr, "ca_cert not a file or a directory\n");
        return -1;
    }
    // A negative result leaves the chain as far as it was read (the
    // handshake then fails on an unknown issuer); a positive one counts
    // certificates of the bundle that could not be read at all.
    if (S_ISREG(st.st_mode)) {
        int ret = mbedtls_x509_crt_parse_file(&ctx->chain, ca);
        if (ret > 0) {
            fprintf(stderr, "mbedtls_x509_crt_parse_file failed%d\n", ret);
            return -1;
        }
    } else {
        int ret = mbedtls_x509_crt_parse_path(&ctx->chain, ca);
        if (ret > 0) {
            fprintf(stderr, "mbedtls_x509_crt_parse_path failed%d\n", ret);
            return -1;
        }
    }
    return 0;
}

// The monotonic clock keeps a measured interval right when the wall clock is changed meanwhile. 12
// s and 345678901 ns give 12345.
uint64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void sleep_ms(unsigned ms)
{
    // The split keeps tv_nsec below one second, as nanosleep requires: 1500 becomes 1 s and
    // 500000000 ns. A signal can end the pause early; the rest is not slept.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// -1, 0 or 1 as a is before, equal to or after b.
int time_cmp(const mbedtls_x509_time &a, const mbedtls_x509_time &b)
{
    // Fields run from most to least significant, so the first difference decides: 2024-12-31 is
    // before 2025-01-01 on the year alone.
    const int av[] = {a.year, a.mon, a.day, a.hour, a.min, a.sec};
    const int bv[] = {b.year, b.mon, b.day, b.hour, b.min, b.sec};
    for (int i = 0; i < 6; i++) {
        if (av[i] != bv[i])
            return av[i] < bv[i] ? -1 : 1;
    }
    return 0;
}

// The library judged the validity dates by the host's clock; the camera's
// clock (the host's plus the offset time sync sets) is the one that counts.
void camera_clock_dates(const mbedtls_x509_crt *crt, uint32_t *flags)
{
    const uint32_t dates = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
    time_t now = orva_time(nullptr);
    struct tm tm;
    // gmtime_r because certificate dates are in UTC.
    if (!crt || !gmtime_r(&now, &tm))
        return;   // keep the library's verdict
    mbedtls_x509_time t{};
    // struct tm counts years from 1900 and months from 0, the certificate from year 0 and month 1:
    // 125 and 0 become 2025 and 1.
    t.year = tm.tm_year + 1900;
    t.mon = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.min = tm.tm_min;
    t.sec = tm.tm_sec;
    *flags &= ~dates;
    // Only the two date bits were cleared, so findings such as an unknown issuer remain. Both
    // comparisons are strict: a certificate is still valid in the very second of valid_to and
    // already valid in that of valid_from.
    if (time_cmp(crt->valid_to, t) < 0)
        *flags |= MBEDTLS_X509_BADCERT_EXPIRED;
    if (time_cmp(crt->valid_from, t) > 0)
        *flags |= MBEDTLS_X509_BADCERT_FUTURE;
}

} // namespace

// The library calls this for each certificate of the chain it checks. The verdict travels back in
// *flags alone; a nonzero return would mean a fatal error in the callback, so the result is 0 on
// every path. The dates are re-judged first, so that the tolerance below applies to the camera's
// clock and not the host's.
int ztssl_verify_cb(void *arg, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    (void)depth;
    auto *ctx = static_cast<ztssl_client_ctx *>(arg);
    if (!flags)
        return 0;
    camera_clock_dates(crt, flags);
    if (*flags == 0)
        return 0;
    char info[512];
    mbedtls_x509_crt_verify_info(info, sizeof info, "!", *flags);
    fprintf(stderr, "%s", info);
    if (!ctx)
        return 0;
    // Tolerance lifts just the matching date bit; a certificate that is expired and also untrusted
    // keeps its other flag.
    if ((*flags & MBEDTLS_X509_BADCERT_EXPIRED) && ctx->expired_ok) {
        fprintf(stderr, "detect certificate expired, ignore\n");
        *flags &= ~(uint32_t)MBEDTLS_X509_BADCERT_EXPIRED;
    }
    if ((*flags & MBEDTLS_X509_BADCERT_FUTURE) && ctx->future_ok) {
        fprintf(stderr, "detect certificate validity start in the future, ignore\n");
        *flags &= ~(uint32_t)MBEDTLS_X509_BADCERT_FUTURE;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Client.

ztssl_client_ctx *ztssl_client_init(const char *ca, int verify, int tolerate)
{
    ztssl_client_ctx *ctx = ctx_alloc();
    if (!ctx)
        return nullptr;
    // Comes first because the steps below add to or override the defaults it sets.
    int ret = configure(ctx, MBEDTLS_SSL_IS_CLIENT);
    if (ret == 0 && ca) {
        ret = load_ca(ctx, ca);
        if (ret == 0 && is_ffs_ca(ca))
            ret = load_device_cert(ctx);
    }
    if (ret != 0) {
        ctx_release(ctx);
        return nullptr;
    }
    mbedtls_ssl_conf_authmode(&ctx->conf, verify ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_ca_chain(&ctx->conf, &ctx->chain, nullptr);
    if (tolerate) {
        ctx->expired_ok = 1;
        ctx->future_ok = 1;
    }
    // Also without the tolerate flag: the callback judges the dates by the
    // camera's clock.
    mbedtls_ssl_conf_verify(&ctx->conf, ztssl_verify_cb, ctx);
    return ctx;
}

// Has to run before ztssl_client_setup and ztssl_net_connect, which both read the stored name. An
// overlong name is refused rather than cut, since a cut one would be a different host.
int ztssl_set_hostname(ztssl_client_ctx *ctx, const char *host)
{
    if (!ctx || !host || strlen(host) > ZTSSL_HOSTNAME_MAX)
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    snprintf(ctx->host, sizeof ctx->host, "%s", host);
    return 0;
}

// Binds the record to fd, which ctx_release will close, even if a later step here fails. After
// ztssl_net_connect pass that same descriptor, as net.fd is overwritten. The returned pointer lies
// inside the record and dies with it.
mbedtls_ssl_context *ztssl_client_setup(ztssl_client_ctx *ctx, int fd)
{
    if (!ctx)
        return nullptr;
    ctx->net.fd = fd;
    int ret = mbedtls_ssl_setup(&ctx->ssl, &ctx->conf);
    if (ret != 0) {
        fprintf(stderr, "mbedtls_ssl_setup failed:%d\n", ret);
        return nullptr;
    }
    // The name is sent to the server and matched against its certificate, so it must be set before
    // the handshake.
    if (ctx->host[0]) {
        ret = mbedtls_ssl_set_hostname(&ctx->ssl, ctx->host);
        if (ret != 0) {
            fprintf(stderr, "mbedtls_ssl_set_hostname failed%d\n", ret);
            return nullptr;
        }
    }
    // No receive function with a timeout is given, so how long a read waits depends on the
    // descriptor itself.
    mbedtls_ssl_set_bio(&ctx->ssl, &ctx->net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    return &ctx->ssl;
}

// Returns 1 on success and 0 on any other handshake result. On a non-blocking socket 0 can
// therefore also mean that the handshake is merely waiting for the peer.
int ztssl_connectSSL(mbedtls_ssl_context *ssl)
{
    if (!ssl) {
        fprintf(stderr, "ztssl_connectSSL ssl NULL\n");
        return -1;
    }
    return mbedtls_ssl_handshake(ssl) == 0 ? 1 : 0;
}

int ztssl_read(ztssl_client_ctx *ctx, void *buf, size_t len)
{
    if (!ctx || !buf)
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    return mbedtls_ssl_read(&ctx->ssl, static_cast<unsigned char *>(buf), len);
}

// The result may be less than len, as one call writes at most one record; ztssl_write_data and
// ztssl_write_all loop for that reason.
int ztssl_write(ztssl_client_ctx *ctx, const void *buf, size_t len)
{
    if (!ctx || !buf)
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    return mbedtls_ssl_write(&ctx->ssl, static_cast<const unsigned char *>(buf), len);
}

int ztssl_read_retry(mbedtls_ssl_context *ssl, void *buf, int len, int tries)
{
    if (!ssl || !buf || len < 1 || tries < 0)
        return -1;
    int ret = 0;
    // Zero tries still means one read. With 3 there are up to three reads and two pauses of 1 ms,
    // none after the last.
    int n = tries ? tries : 1;
    for (int i = 0; i < n; i++) {
        ret = mbedtls_ssl_read(ssl, static_cast<unsigned char *>(buf), (size_t)len);
        // Zero is the end of the stream and is returned at once, like data. Any negative result
        // leads to another try, and the last one is returned.
        if (ret >= 0)
            return ret;
        if (i + 1 < n)
            sleep_ms(1);
    }
    return ret;
}

int ztssl_write_data(mbedtls_ssl_context *ssl, const void *buf, int len)
{
    if (!ssl || !buf || len < 0)
        return -1;
    const auto *p = static_cast<const unsigned char *>(buf);
    int done = 0;
    while (done < len) {
        int ret = mbedtls_ssl_write(ssl, p + done, (size_t)(len - done));
        if (ret > 0) {
            done += ret;
            continue;
        }
        // Reports how much was taken so the caller can go on from there. If 16384 of 20000 bytes
        // went out, the next call must pass the remaining 3616 unchanged, as the library expects
        // the same data after WANT_WRITE.
        if (ret == MBEDTLS_ERR_SSL_WANT_WRITE)
            return done;
        fprintf(stderr, "ztssl_write_data() error_code(%d)\n", ret);
        return -1;
    }
    return len;
}

// Unlike ztssl_write_data, waits out a full socket itself and returns either len or -1. After -1
// the caller cannot tell how much was sent.
int ztssl_write_all(mbedtls_ssl_context *ssl, const void *buf, int len, int tries)
{
    if (!ssl || !buf || len < 0)
        return -1;
    const auto *p = static_cast<const unsigned char *>(buf);
    int done = 0;
    while (done < len) {
        int ret = mbedtls_ssl_write(ssl, p + done, (size_t)(len - done));
        if (ret > 0) {
            done += ret;
            if (done < len)
                sleep_ms(1);
            continue;
        }
        // tries is a budget for the whole call and progress does not refill it: with 2, the third
        // WANT_WRITE fails.
        if (ret != MBEDTLS_ERR_SSL_WANT_WRITE || tries <= 0)
            return -1;
        tries--;
        sleep_ms(1);
    }
    return len;
}

int ztssl_cert_refused(const mbedtls_ssl_context *ssl)
{
    if (!ssl)
        return 0;
    // Holds the flags left after ztssl_verify_cb, so a date error that was tolerated does not
    // count as a refusal.
    uint32_t r = mbedtls_ssl_get_verify_result(ssl);
    // All ones: no certificate was judged yet.
    return r != 0 && r != 0xFFFFFFFFu && !(r & MBEDTLS_X509_BADCERT_SKIP_VERIFY) ? 1 : 0;
}

int ztssl_get_fd(ztssl_client_ctx *ctx)
{
    if (!ctx) {
        fprintf(stderr, "arg error\n");
        return -1;
    }
    // This is the client socket. Server records keep theirs in accepted, so for them the result
    // stays -1.
    return ctx->net.fd;
}

int ztssl_client_free(ztssl_client_ctx *ctx)
{
    if (!ctx)
        return -1;
    // Must precede the release, which closes the socket the message travels over.
    mbedtls_ssl_close_notify(&ctx->ssl);
    ctx_release(ctx);
    return 0;
}

// Ends the TLS session but leaves the socket and the record alone; ztssl_client_free is still
// needed for a context from ztssl_client_setup.
int ztssl_ssl_close(mbedtls_ssl_context *ssl)
{
    if (!ssl)
        return -1;
    mbedtls_ssl_close_notify(ssl);
    mbedtls_ssl_free(ssl);
    return 0;
}

// Host and port must be in the record before the call. It opens the TCP connection only;
// ztssl_client_setup still has to attach it to the TLS context.
int ztssl_net_connect(ztssl_client_ctx *ctx)
{
    if (!ctx)
        return -1;
    int ret = mbedtls_net_connect(&ctx->net, ctx->host, ctx->port, MBEDTLS_NET_PROTO_TCP);
    if (ret != 0) {
        fprintf(stderr, "mbedtls_net_connect err returned %d\n", ret);
        return -1;
    }
    return 0;
}

// Adds to *ms instead of setting it, so the caller starts it at a known value and repeated calls
// on a non-blocking socket sum up. Failed attempts count too, and the library's own code is
// returned.
int ztssl_timed_handshake(ztssl_client_ctx *ctx, uint64_t *ms)
{
    if (!ctx || !ms)
        return -1;
    uint64_t t0 = mono_ms();
    int ret = mbedtls_ssl_handshake(&ctx->ssl);
    *ms += mono_ms() - t0;
    return ret;
}

// These hooks do no work. The host name is matched by the library, from the name
// ztssl_client_setup hands it, and not by ztssl_check_domain_hook.
int ztssl_pre_connect_hook(void) { return 0; }
int ztssl_check_domain_hook(mbedtls_ssl_context *, const char *) { return 0; }
void ztssl_on_error_hook(mbedtls_ssl_context *) {}
void ztssl_init_error_hook(void) {}
int ztssl_error_passthrough(mbedtls_ssl_context *, int code) { return code; }

int ztssl_get_err(ztssl_client_ctx *ctx, int code)
{
    (void)ctx;
    // Both codes are normal on a non-blocking socket, so they pass without a log line.
    if (code == MBEDTLS_ERR_SSL_WANT_READ || code == MBEDTLS_ERR_SSL_WANT_WRITE)
        return code;
    char msg[128];
    mbedtls_strerror(code, msg, sizeof msg);
    fprintf(stderr, "ssl err: -0x%x, msg: %s\n", (unsigned)-code, msg);
    return code;
}

// ---------------------------------------------------------------------------
// Server.

ztssl_client_ctx *ztssl_server_init(const char *cert_path, const char *key_path)
{
    if (!cert_path || !key_path) {
        fprintf(stderr, "arg error\n");
        return nullptr;
    }
    ztssl_client_ctx *ctx = ctx_alloc();
    if (!ctx)
        return nullptr;
    // In a server record chain and key hold the server's own identity; own_cert and own_key stay
    // empty.
    int ret = mbedtls_x509_crt_parse_file(&ctx->chain, cert_path);
    if (ret != 0) {
        fprintf(stderr, "mbedtls_x509_crt_parse_file error ret:%d\n", ret);
        goto fail;
    }
    ret = mbedtls_pk_parse_keyfile(&ctx->key, key_path, nullptr);
    if (ret != 0) {
        fprintf(stderr, "mbedtls_pk_parse_keyfile error ret:%d\n", ret);
        goto fail;
    }
    ret = configure(ctx, MBEDTLS_SSL_IS_SERVER);
    if (ret != 0)
        goto fail;
    mbedtls_ssl_conf_ca_chain(&ctx->conf, &ctx->chain, nullptr);
    ret = mbedtls_ssl_conf_own_cert(&ctx->conf, &ctx->chain, &ctx->key);
    if (ret != 0) {
        fprintf(stderr, "mbedtls_ssl_conf_own_cert failed:%d\n", ret);
        goto fail;
    }
    // The TLS context is set up without a socket; ztssl_server_set_bio must supply one before the
    // handshake.
    ret = mbedtls_ssl_setup(&ctx->ssl, &ctx->conf);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_ssl_setup returned -0x%04x\n", (unsigned)-ret);
        goto fail;
    }
    return ctx;
fail:
    ctx_release(ctx);
    return nullptr;
}

// The record takes over fd and closes it in ztssl_server_free.
int ztssl_server_set_bio(ztssl_client_ctx *ctx, int fd)
{
    if (!ctx) {
        fprintf(stderr, "arg error\n");
        return -1;
    }
    ctx->accepted.fd = fd;
    mbedtls_ssl_set_bio(&ctx->ssl, &ctx->accepted, mbedtls_net_send, mbedtls_net_recv, nullptr);
    return 0;
}

int ztssl_server_handshake(ztssl_client_ctx *ctx)
{
    if (!ctx) {
        fprintf(stderr, "arg error\n");
        return -1;
    }
    // Only WANT_WRITE is retried, with at most 52 pauses of 10 ms, about half a second. WANT_READ
    // goes back to the caller like any other result.
    for (int i = 0; i < 52; i++) {
        int ret = mbedtls_ssl_handshake(&ctx->ssl);
        if (ret != MBEDTLS_ERR_SSL_WANT_WRITE)
            return ret;
        sleep_ms(10);
    }
    fprintf(stderr, "SSL_accept too long time \n");
    return -1;
}

// Serves records from both server init functions. Without a finished handshake no close-notify is
// sent.
int ztssl_server_free(ztssl_client_ctx *ctx)
{
    if (!ctx) {
        fprintf(stderr, "arg error\n");
        return -1;
    }
    // Peers read a missing close-notify as a cut-off answer; the socket may
    // be non-blocking, so this is one attempt and no more.
    if (ctx->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER)
        mbedtls_ssl_close_notify(&ctx->ssl);
    ctx_release(ctx);
    return 0;
}

// On success the record owns fd. On failure the caller still does, because fd is stored only after
// the last step that can fail.
ztssl_client_ctx *ztssl_psk_server_init(const ztssl_psk_record *psk, int fd, const ztssl_cipher_record *ciphers)
{
    if (!psk || !ciphers) {
        fprintf(stderr, "arg error\n");
        return nullptr;
    }
    ztssl_client_ctx *ctx = ctx_alloc();
    if (!ctx)
        return nullptr;
    // The configuration keeps pointers to both lists: they live in the
    // record, always terminated.
    ctx->psk_suites[0] = ciphers->suites[0];
    ctx->psk_suites[1] = 0;
    // A list shorter than the maximum ends itself, since the unused entries are zero, which is
    // MBEDTLS_ECP_DP_NONE.
    for (int i = 0; i < ZTSSL_PSK_MAX_CURVES && ciphers->curves[i] != MBEDTLS_ECP_DP_NONE; i++)
        ctx->psk_curves[i] = ciphers->curves[i];
    ctx->psk_curves[ZTSSL_PSK_MAX_CURVES] = MBEDTLS_ECP_DP_NONE;

    // strnlen because either field may fill its array with no NUL. Both lengths are declared
    // before the first goto, as C++ forbids jumping past an initialised variable.
    size_t id_len = strnlen(psk->identity, sizeof psk->identity);
    size_t key_len = strnlen(psk->key, sizeof psk->key);
    int ret = configure(ctx, MBEDTLS_SSL_IS_SERVER);
    if (ret != 0)
        goto fail;
    mbedtls_ssl_conf_curves(&ctx->conf, ctx->psk_curves);
    mbedtls_ssl_conf_ciphersuites(&ctx->conf, ctx->psk_suites);
    // The library copies key and identity, so psk need not outlive this call. The key's characters
    // are used as raw bytes, with no decoding.
    ret = mbedtls_ssl_conf_psk(&ctx->conf, reinterpret_cast<const unsigned char *>(psk->key), key_len,
                               reinterpret_cast<const unsigned char *>(psk->identity), id_len);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_ssl_conf_psk returned -0x%04x\n", (unsigned)-ret);
        goto fail;
    }
    ret = mbedtls_ssl_setup(&ctx->ssl, &ctx->conf);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_ssl_setup returned -0x%04x\n", (unsigned)-ret);
        goto fail;
    }
    ctx->accepted.fd = fd;
    mbedtls_ssl_set_bio(&ctx->ssl, &ctx->accepted, mbedtls_net_send, mbedtls_net_recv, nullptr);
    return ctx;
fail:
    ctx_release(ctx);
    return nullptr;
}
