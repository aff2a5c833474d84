// What the local server does with a parsed request: GET serves a file of the
// web tree or of a special URL, POST reads the body and runs the listen
// group's data service (the JSON method API for the API ports), firmware
// uploads are read in stages. Event-loop thread only.
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/webapi/ds_vorn.h"
#include "core/webapi/http_internal.h"
#include "platform/jso.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

const char *const kPublicPrefixes[] = {"/www/admin/Index.htm", "/www/admin/Login.htm", "/www/admin/LoginChgPwd.htm",
                                       "/www/loginLess", "/www/web-static"};
// Key material lives under here; it is never served, whoever asks.
const char kKeyFolder[] = "/www/cert";
const char kUpgradeUrl[] = "/admin/system/image_upgrade";

bool starts_with(const char *s, const char *p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

bool is_public(const char *dev_path)
{
    for (const char *p : kPublicPrefixes) {
        if (starts_with(dev_path, p))
            return true;
    }
    return false;
}

bool under(const char *dev_path, const char *folder)
{
    size_t n = std::strlen(folder);
    return std::strncmp(dev_path, folder, n) == 0 && (dev_path[n] == '/' || dev_path[n] == '\0');
}

// The root's resolved path and its folder opened (files are opened beneath
// it), worked out again only when the root changes.
struct RootCache {
    std::string root;
    std::string real;   // "" for the real root "/"
    int fd = -1;
    bool valid = false;
};

const RootCache &root_cache()
{
    static RootCache c;
    const char *root = orva_root();
    if (c.valid && c.root == root)
        return c;
    if (c.fd >= 0)
        close(c.fd);
    c.root = root;
    c.real.clear();
    char rr[PATH_MAX];
    if (root[0])
        c.real = realpath(root, rr) ? rr : "\x01";   // never a prefix of a real path
    c.fd = open(root[0] ? root : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    c.valid = true;
    return c;
}

// The device path of a resolved host path under the root, or "" when the
// path lies outside the root.
std::string device_path_of(const char *real)
{
    const std::string &rr = root_cache().real;
    if (rr.empty())
        return real;
    size_t n = rr.size();
    if (std::strncmp(real, rr.c_str(), n) != 0 || (real[n] != '/' && real[n] != '\0'))
        return "";
    return real[n] ? std::string(real + n) : std::string("/");
}

// A device path that names itself: absolute, no empty, "." or ".."
// component and no trailing "/". Unless a symbolic link is on the way, it
// is its own resolved name.
bool plain_path(const char *p)
{
    if (p[0] != '/')
        return false;
    for (const char *c = p + 1;;) {
        const char *e = std::strchr(c, '/');
        size_t n = e ? static_cast<size_t>(e - c) : std::strlen(c);
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        if (!e)
            return true;
        c = e + 1;
    }
}

// Opens a plain device path beneath the root without following any link:
// the open file, -1 when it does not exist (-2 when only a full resolution
// can tell: a link on the way, or no such open on this kernel).
int open_plain(const char *dev_path)
{
    int dfd = root_cache().fd;
    if (dfd < 0)
        return -2;
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, dfd, dev_path + 1, &how, sizeof how);
    if (fd >= 0)
        return static_cast<int>(fd);
    return errno == ENOENT || errno == ENOTDIR ? -1 : -2;
}

// Resolves a device path (links, "." and ".."): its resolved device path,
// or "" when it is not a regular file. With `fd` the file is also opened
// (*fd, or -1 when only its name was resolved).
std::string resolve_file(const char *dev_path, struct stat *st, int *fd = nullptr)
{
    if (fd)
        *fd = -1;
    if (plain_path(dev_path)) {
        int f = open_plain(dev_path);
        if (f == -1)
            return "";
        if (f >= 0) {
            if (fstat(f, st) != 0 || !S_ISREG(st->st_mode)) {
                close(f);
                return "";
            }
            if (fd)
                *fd = f;
            else
                close(f);
            return dev_path;
        }
    }
    std::string host = orva_path(dev_path);
    if (host.empty())
        return "";
    char real[PATH_MAX];
    if (!realpath(host.c_str(), real))
        return "";
    if (stat(real, st) != 0 || !S_ISREG(st->st_mode))
        return "";
    return device_path_of(real);
}

// Rights the special URL needs, for a client already authorised.
bool special_rights_ok(http_context *ctx)
{
    return ds_rights_allow(ctx->req.rights, http_special_allow(ctx)) != 0;
}

// Lock, token and rights of a request that is about to be given more than a
// JSON body may carry (uploads), before any of it is buffered.
bool authorise_upload(http_context *ctx)
{
    if (http_client_locked(http_peer_addr(ctx))) {
        ctx->auth_code = DS_ERR_CLIENT_LOCKED;
        return false;
    }
    if (http_do_authorize(ctx) != 0)
        return false;
    if (!special_rights_ok(ctx)) {
        ctx->auth_code = DS_ERR_FORBIDDEN;
        return false;
    }
    ctx->special_allowed = 1;
    return true;
}

// Refusal of an upload before its body was read: the answer, then the
// connection lingers so the client can read it.
void refuse_upload(http_context *ctx)
{
    if (ctx->auth_code == DS_ERR_FORBIDDEN) {
        ctx->status = 200;
        http_set_error_rsp(ctx, DS_ERR_FORBIDDEN);
    } else {
        if (ctx->auth_code == DS_ERR_CLIENT_LOCKED)
            ctx->status = 200;
        http_make_auth_error_rsp(ctx);
    }
    ctx->content_type = HTTP_CT_JSON;
}

// Receives body bytes into the body buffer until `want` bytes are there.
// 0 when they are, -2 to wait, -1 on a connection error.
int read_body_until(http_context *ctx, size_t want)
{
    char *body = http_body(ctx);
    uint32_t began = get_sys_uptime();
    while (ctx->body_have < want) {
        size_t room = want - ctx->body_have;
        if (room > 4096)
            room = 4096;
        int n;
        if (ctx->content_buf) {
            n = http_recv_block(ctx, body + ctx->body_have, room);
        } else {
            size_t free_space = HTTP_HEADER_BUF - ctx->header_len;
            if (room > free_space)
                room = free_space;
            n = http_recv_block(ctx, ctx->header_buf + ctx->header_len, room);
            if (n > 0)
                ctx->header_len += static_cast<size_t>(n);
        }
        if (n == -2) {
            ctx->reserve_count++;
            return -2;
        }
        if (n < 0) {
            ctx->status = -1;
            return -1;
        }
        ctx->body_have += static_cast<size_t>(n);
        // A client that keeps sending does not hold the loop for long.
        if (get_sys_uptime() - began > 89 && ctx->body_have < want) {
            ctx->reserve_count++;
            return -2;
        }
    }
    return 0;
}

// Moves the body into a buffer of its own of Content-Length + 1 bytes.
bool own_body_buffer(http_context *ctx)
{
    if (ctx->content_buf)
        return true;
    size_t cl = static_cast<size_t>(ctx->content_length);
    ctx->content_buf = static_cast<char *>(std::malloc(cl + 1));
    if (!ctx->content_buf) {
        ctx->status = 500;
        ctx->req.error_code = DS_ERR_ILLEGAL_METHOD;
        return false;
    }
    size_t have = ctx->header_len - ctx->head_end;
    if (have > cl)
        have = cl;
    std::memcpy(ctx->content_buf, ctx->header_buf + ctx->head_end, have);
    ctx->content_buf[have] = '\0';
    ctx->body_have = have;
    return true;
}

// Skips the part header of a multipart body once it is there: 0 done, 1
// not yet, -1 malformed (400).
int skip_part(http_context *ctx)
{
    if (!ctx->boundary || ctx->multipart_parsed)
        return 0;
    char *body = http_body(ctx);
    long off = http_skip_part_header(body, ctx->body_have, ctx->boundary);
    if (off == 0)
        return ctx->body_have >= static_cast<size_t>(ctx->content_length) ? -1 : 1;
    if (off < 0)
        return -1;
    size_t o = static_cast<size_t>(off);
    std::memmove(body, body + o, ctx->body_have - o);
    ctx->body_have -= o;
    ctx->content_length -= static_cast<int64_t>(o);
    if (!ctx->content_buf)
        ctx->header_len -= o;
    ctx->multipart_parsed = 1;
    return 0;
}

void firmware_upload_fail(http_context *ctx, int code)
{
    http_drop_content(ctx);
    ctx->status = 200;
    http_set_error_rsp(ctx, code);
    ctx->content_type = HTTP_CT_HTM;
}

// What a firmware upload is reading: its first part (up to 4096 bytes, with
// the multipart part header), the part the pre-check needs, the rest.
enum { FW_START = 0, FW_FIRST = 1, FW_PRECHECK = 2, FW_REST = 3 };

int firmware_upload(http_context *ctx)
{
    if (ctx->upload_stage == FW_START) {
        ctx->upgrade_started = 0;
        ctx->keep_reading = 1;
        if (ctx->content_length == 0) {
            ctx->status = 400;
            return 0;
        }
        // Nothing of the image is read, no pre-check runs and no module is
        // stopped for a client that may not upgrade.
        if (!authorise_upload(ctx)) {
            refuse_upload(ctx);
            return 0;
        }
        if (!own_body_buffer(ctx))
            return 0;
        ctx->upload_stage = FW_FIRST;
    }
    size_t cl = static_cast<size_t>(ctx->content_length);
    if (ctx->upload_stage == FW_FIRST) {
        size_t first = cl < 4096 ? cl : 4096;
        int r = read_body_until(ctx, first);
        if (r != 0)
            return r;
        if (skip_part(ctx) != 0) {
            ctx->status = 400;
            return 0;
        }
        cl = static_cast<size_t>(ctx->content_length);
        http_special_handler len_handler = http_upgrade_special_handle("/admin/system/firmware_precheck_len");
        if (!len_handler || len_handler(ctx) != 0) {
            ctx->status = 500;
            return 0;
        }
        ctx->upload_stage = FW_PRECHECK;
    }
    if (ctx->upload_stage == FW_PRECHECK) {
        size_t want = ctx->precheck_len < cl ? ctx->precheck_len : cl;
        int r = read_body_until(ctx, want);
        if (r != 0)
            return r;
        http_special_handler pre = http_upgrade_special_handle("/admin/system/firmware_precheck");
        int pr = pre ? pre(ctx) : DS_ERR_INTERNAL;
        if (pr != 0) {
            HTTPD_LOG(2, "[HTTPD]precheck_firmware failed with [%d].", pr);
            firmware_upload_fail(ctx, pr);
            return 0;
        }
        ds_stop_flagged_modules();
        ctx->upgrade_started = 1;
        ctx->upload_stage = FW_REST;
    }
    int r = read_body_until(ctx, cl);
    if (r == -2) {
        ctx->status = 200;
        return -2;
    }
    if (r != 0)
        return r;
    ctx->all_read = 1;
    ctx->keep_reading = 0;
    http_remove_last_boundary(ctx);
    return ctx->group && ctx->group->data_service ? ctx->group->data_service(ctx) : DS_ERR_INTERNAL;
}

// The JSON text of an answer object as the body.
void set_answer_body(http_context *ctx, json_object *ans)
{
    const char *text = jso_to_string_origin(ans);
    if (text)
        http_set_json_body(ctx, text, std::strlen(text));
}

} // namespace

int http_get_handle(http_context *ctx)
{
    if (!ctx->path[0]) {
        ctx->status = 404;
        return 0;
    }
    if (ctx->content_length != 0) {
        ctx->status = 400;
        return 0;
    }
    ctx->all_read = 1;
    if (http_method_handler route = http_get_route(ctx->path)) {
        ctx->self_answered = 1;
        return route(ctx);
    }
    for (int i = 0; i < ctx->query_count; i++) {
        if (std::strcmp(ctx->query[i].name, "disposition") == 0)
            ctx->attachment = std::atoi(ctx->query[i].value) == 1;
    }
    http_special_handler special = http_special_handle(ctx);
    std::string name;
    if (special) {
        ctx->file_path[0] = '\0';
        if (special(ctx) != 0 || !ctx->file_path[0]) {
            ctx->status = 404;
            return 0;
        }
        name = ctx->file_path;
    } else if (std::strcmp(ctx->path, "/") == 0) {
        name = "/www/admin/Index.htm";
    } else if (starts_with(ctx->path, "/pc")) {
        name = std::string("/www/admin") + (ctx->path + 3);
    } else {
        name = std::string("/www") + ctx->path;
    }
    if (name.size() > HTTP_FILE_PATH_MAX) {
        ctx->status = 404;
        return 0;
    }
    std::string decoded = name;
    decoded.resize(http_url_decode(&decoded[0]));
    struct stat st {};
    int fd = -1;
    std::string real = resolve_file(decoded.c_str(), &st, &fd);
    struct stat st2 {};
    bool inside = !real.empty() &&
                  (special ? (decoded == name || real == resolve_file(name.c_str(), &st2)) : under(real.c_str(), "/www"));
    if (!inside || under(real.c_str(), kKeyFolder) || real.size() > HTTP_FILE_PATH_MAX) {
        if (fd >= 0)
            close(fd);
        // The path may carry the session token: it is not logged.
        const char *stok = std::strstr(ctx->path, "stok=");
        int shown = stok ? static_cast<int>(stok - ctx->path) : static_cast<int>(std::strlen(ctx->path));
        HTTPD_LOG(2, "[HTTPD]path (%.*s) is wrong.", shown, ctx->path);
        ctx->status = 404;
        return 0;
    }
    // Kept open for the answer; closed with the request's buffers.
    if (ctx->file_fd >= 0)
        close(ctx->file_fd);
    ctx->file_fd = fd;
    if (special || !is_public(real.c_str())) {
        if (http_client_locked(http_peer_addr(ctx))) {
            ctx->auth_code = DS_ERR_CLIENT_LOCKED;
            http_make_auth_error_rsp(ctx);
            return 0;
        }
        if (http_do_authorize(ctx) != 0) {
            if (ctx->attachment) {
                ctx->status = -1;
                return 0;
            }
            http_make_auth_error_rsp(ctx);
            if (ctx->local_port == http_listen_http_port())
                ctx->group = http_group_of(0);   // the HTTP API's group answers
            return 0;
        }
        if (special && !special_rights_ok(ctx)) {
            ctx->status = 200;
            http_set_error_rsp(ctx, DS_ERR_FORBIDDEN);
            return 0;
        }
    }
    std::snprintf(ctx->file_path, sizeof ctx->file_path, "%s", real.c_str());
    ctx->file_st = st;
    ctx->serve_file = 1;
    return 0;
}

int http_read_content(http_context *ctx)
{
    if (ctx->content_length <= 0) {
        ctx->all_read = 1;
        return 0;
    }
    size_t cl = static_cast<size_t>(ctx->content_length);
    if (cl > HTTP_JSON_BODY_MAX && !ctx->special_allowed) {
        // Only an upload URL takes a large body, and only from a client
        // that may use it; nothing is allocated for anyone else.
        ctx->req.rights = 0;
        bool upload = http_special_handle(ctx) != nullptr;
        if (!upload || !authorise_upload(ctx)) {
            HTTPD_LOG(2, "[HTTPD]request body of %zu bytes refused.", cl);
            ctx->status = 413;
            return 0;
        }
    }
    if (!ctx->content_buf && cl >= HTTP_HEADER_BUF - ctx->head_end) {
        if (!own_body_buffer(ctx))
            return 0;
    }
    if (!ctx->content_buf) {
        size_t have = ctx->header_len - ctx->head_end;
        ctx->body_have = have > cl ? cl : have;
        // Anything after the body must be line breaks only.
        if (have > cl && !http_only_line_breaks(ctx->header_buf + ctx->head_end + cl, have - cl)) {
            ctx->status = 400;
            return 0;
        }
    }
    int r = read_body_until(ctx, static_cast<size_t>(ctx->content_length));
    if (r != 0)
        return r;
    if (ctx->boundary) {
        int p = skip_part(ctx);
        if (p != 0) {
            ctx->status = 400;
            return 0;
        }
    }
    ctx->all_read = 1;
    http_remove_last_boundary(ctx);
    char *body = http_body(ctx);
    body[ctx->body_have] = '\0';
    return 0;
}

void http_remove_last_boundary(http_context *ctx)
{
    if (!ctx->boundary)
        return;
    char *body = http_body(ctx);
    ctx->body_have = http_cut_last_boundary(body, ctx->body_have, ctx->boundary);
    ctx->content_length = static_cast<int64_t>(ctx->body_have);
}

int http_drop_content(http_context *ctx)
{
    if (ctx->all_read || !ctx->header_buf)
        return 0;
    if (ctx->boundary && ctx->status == 413)
        return 0;
    struct timeval tv = {0, 100000};
    setsockopt(ctx->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int64_t left = ctx->content_length - static_cast<int64_t>(ctx->body_have);
    char scratch[4096];
    while (left > 0) {
        size_t n = left > 4096 ? 4096 : static_cast<size_t>(left);
        int flags = fcntl(ctx->sock, F_GETFL);
        fcntl(ctx->sock, F_SETFL, flags & ~O_NONBLOCK);
        int r = http_recv_block(ctx, scratch, n);
        fcntl(ctx->sock, F_SETFL, flags);
        if (r <= 0) {
            HTTPD_LOG(2, "[HTTPD]Http receive timeout.");
            ctx->status = -1;
            return -1;
        }
        left -= r;
    }
    ctx->all_read = 1;
    return 0;
}

int http_post_handle(http_context *ctx)
{
    if (std::strcmp(ctx->path, "/admin/system/diagnose_logs") == 0) {
        ctx->content_length = 0;
        ctx->method = HTTP_METHOD_GET;
        return http_get_handle(ctx);
    }
    if (std::strcmp(ctx->path, kUpgradeUrl) == 0)
        return firmware_upload(ctx);
    int r = http_read_content(ctx);
    if (r == -2)
        return -2;
    if (r == -1)
        return -1;
    if (ctx->status != 200 && ctx->status != 413) {
        if (!ctx->all_read && ctx->status != 400)
            http_drop_content(ctx);
        if (ctx->status == 500 || ctx->boundary)
            http_set_error_rsp(ctx, DS_ERR_BAD_REQUEST);
    }
    if (ctx->status == 413)
        return 0;   // refused unread; the connection lingers after the answer
    if (ctx->local_port == 80) {
        if (http_listen_http_port() == 80) {
            ctx->group = (std::strstr(ctx->path, "/onvif") || ctx->soap) ? http_group_of(3) : http_group_of(0);
        } else {
            ctx->group = http_group_of(3);
        }
    }
    if (!ctx->group || !ctx->group->data_service) {
        ctx->status = ctx->status == 200 ? 200 : ctx->status;
        http_set_error_rsp(ctx, DS_ERR_INTERNAL);
        return 0;
    }
    return ctx->group->data_service(ctx);
}

int http_proc_data_srv(http_context *ctx)
{
    uint32_t addr = http_peer_addr(ctx);
    http_session *s = http_session_obtain(addr);
    if (!s) {
        HTTPD_LOG(2, "[HTTPD]encrypt_array == NULL");
        ctx->status = -1;
        return -1;
    }
    ctx->chunked = 0;
    if (http_client_locked(addr)) {
        ctx->auth_code = DS_ERR_CLIENT_LOCKED;
        http_make_auth_error_rsp(ctx);
        return 0;
    }
    if (ctx->status != 200) {
        HTTPD_LOG(2, "[HTTPD]context->code is %d.", ctx->status);
        if (ctx->status == -1)
            ctx->status = 500;
        http_set_error_rsp(ctx, DS_ERR_HTTP_READ);
        return 0;
    }
    http_special_handler special = http_special_handle(ctx);
    ds_request &req = ctx->req;
    bool skip_auth = false;
    if (!special) {
        ctx->chunked = 1;
        std::memset(&req, 0, sizeof req);
        req.caller = ctx;
        if (s->have_key) {
            std::memcpy(req.session_key, s->key, 16);
            std::memcpy(req.session_iv, s->iv, 16);
        }
        req.seq = ctx->seq;
        char *body = http_body(ctx);
        // A lone surrogate escape would reach the store as U+FFFD: refused
        // like any other text that is not UTF-8.
        if (body && jso_text_has_lone_surrogate(body, ctx->body_have)) {
            http_set_error_rsp(ctx, DS_ERR_UNSUPPORTED);
            return 0;
        }
        req.request = body && ctx->body_have ? jso_from_string_len(body, ctx->body_have) : nullptr;
        if (!req.request || !json_object_is_type(req.request, json_type_object)) {
            json_object_put(req.request);
            req.request = nullptr;
            http_set_error_rsp(ctx, DS_ERR_BAD_REQUEST);
            return 0;
        }
        if (ds_parse(&req) != 0) {
            http_set_error_rsp(ctx, req.error_code);
            return 0;
        }
        // Login is served to anyone; the onboarding methods only while the
        // device is being set up (soft access point up, onboarding not done).
        if (req.special_module && std::strcmp(req.special_module, "login") == 0)
            skip_auth = true;
        else if (req.special_module && std::strcmp(req.special_module, "onboarding") == 0)
            skip_auth = http_onboarding_window() != 0;
        // The phone setting the camera up acts as its administrator: the
        // onboarding actions keep their admin and root rights.
        if (skip_auth && req.special_module && std::strcmp(req.special_module, "onboarding") == 0)
            req.rights = DS_RIGHTS_ADMIN;
    }
    if (!skip_auth) {
        if (http_do_authorize(ctx) != 0) {
            HTTPD_LOG(2, "[HTTPD]http_do_authorize failed.");
            http_make_auth_error_rsp(ctx);
            return 0;
        }
        bool onboarding = !special && req.special_module && std::strcmp(req.special_module, "onboarding") == 0;
        if ((onboarding && !(req.rights & (DS_ACCESS_ADMIN | DS_ACCESS_ROOT))) ||
            (special && !special_rights_ok(ctx))) {
            http_set_error_rsp(ctx, DS_ERR_FORBIDDEN);
            return 0;
        }
    }
    if (ctx->out_of_order) {
        http_set_error_rsp(ctx, DS_ERR_SEQ);
        return 0;
    }
    if (!http_factory_mode() && !special) {
        const char *m = jso_obj_get_string_origin(req.request, "method");
        if (m && std::strcmp(m, "securePassthrough") == 0 && http_check_vorn_tag(ctx) != 0) {
            HTTPD_PLOG(3, "[HTTPD]OK != http_check_vorn_tag(context)");
            http_make_auth_error_rsp(ctx);
            return 0;
        }
    }
    ctx->content_type = HTTP_CT_JSON;
    if (!special) {
        req.encrypt_answer = http_factory_mode() ? 0 : 1;
        ds_vorn_handle(&req);
        if (req.answer) {
            set_answer_body(ctx, req.answer);
            ctx->content_type = HTTP_CT_JSON;
        } else {
            // Every refusal is answered, also one the front end could not
            // build an answer for.
            http_set_error_rsp(ctx, req.error_code ? req.error_code : DS_ERR_INTERNAL);
        }
        json_object_put(req.answer);
        req.answer = nullptr;
        json_object_put(req.request);
        req.request = nullptr;
        return 0;
    }
    int r = special(ctx);
    JsoPtr ans(jso_new_obj());
    if (!ans) {
        http_set_error_rsp(ctx, DS_ERR_INTERNAL);
        return 0;
    }
    jso_add_int(ans.get(), "error_code", r);
    if (std::strcmp(ctx->path, kUpgradeUrl) == 0 && ctx->upgrade_started == 1) {
        uint8_t w[4] = {};
        uint32_t wait = 0;
        if (ds_read("/wait_time/wait_time", w, 4) == 4)
            std::memcpy(&wait, w, 4);
        jso_add_int(ans.get(), "wait_time", wait);
    }
    set_answer_body(ctx, ans.get());
    return 0;
}

void http_send_file_answer(http_context *ctx)
{
    std::string host = orva_path(ctx->file_path);
    // The file opened when its name was resolved, whose status is known.
    int fd = ctx->file_fd;
    ctx->file_fd = -1;
    struct stat st = ctx->file_st;
    bool known = fd >= 0;
    if (fd < 0)
        fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || (!known && fstat(fd, &st) != 0)) {
        if (fd >= 0)
            close(fd);
        ctx->status = 500;
        ctx->serve_file = 0;
        http_make_response(ctx);
        return;
    }
    ctx->content_length = st.st_size;
    std::snprintf(ctx->etag, sizeof ctx->etag, "\"%x-%x-%x\"", static_cast<unsigned>(st.st_ino),
                  static_cast<unsigned>(st.st_size), static_cast<unsigned>(st.st_mtime));
    struct tm tmv {};
    gmtime_r(&st.st_mtime, &tmv);
    std::strftime(ctx->last_modified, sizeof ctx->last_modified, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    if (ctx->content_type >= HTTP_CT_XML &&
        ((ctx->if_none_match && std::strncmp(ctx->if_none_match, ctx->etag, std::strlen(ctx->if_none_match)) == 0 &&
          ctx->if_none_match[0]) ||
         (ctx->if_modified_since && ctx->if_modified_since[0] &&
          std::strncmp(ctx->if_modified_since, ctx->last_modified, std::strlen(ctx->if_modified_since)) == 0))) {
        close(fd);
        ctx->status = 304;
        http_send_rsp_header(ctx, -1);
        return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // Header and file go out together: the header first in one buffer with
    // room for the file (and 16 bytes to spare).
    std::string out;
    if (http_rsp_header_text(ctx, static_cast<long long>(size), &out) != 0) {
        close(fd);
        return;
    }
    size_t head = out.size();
    try {
        out.resize(head + size + 16);
    } catch (const std::bad_alloc &) {
        close(fd);
        ctx->status = 500;
        ctx->serve_file = 0;
        http_make_response(ctx);
        return;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, &out[head + got], size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != size) {
        // The file shrank while it was read: the header announces what is sent.
        std::string h;
        if (http_rsp_header_text(ctx, static_cast<long long>(got), &h) != 0)
            return;
        h.append(out, head, got);
        out.swap(h);
        head = out.size() - got;
    }
    int tries = ctx->content_type >= HTTP_CT_ROOT && ctx->content_type <= HTTP_CT_ZIP ? 5 : 10;
    int sent = http_send_answer(ctx, out.data(), head + got, head, tries);
    if (sent >= 0 && static_cast<size_t>(sent) >= head && static_cast<size_t>(sent) < head + got)
        ctx->async_remaining = head + got - static_cast<size_t>(sent);
    // The attachment list of the diagnose logs is removed once sent, unless
    // diagnose mode keeps it.
    if (std::strcmp(ctx->file_path, "/tmp/syslog_syslogerr.tar") == 0) {
        static_assert(offsetof(SystemSys, diagnose_mode) == 36 && sizeof(SystemSys) == 84, "system layout");
        uint8_t sys[sizeof(SystemSys)] = {};
        uint32_t diag = 0;
        if (ds_read("/system/sys", sys, sizeof sys) >= 40)
            std::memcpy(&diag, sys + offsetof(SystemSys, diagnose_mode), 4);
        if (!diag)
            unlink(host.c_str());
    }
}

int http_async_send(http_context *ctx)
{
    std::string host = orva_path(ctx->file_path);
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < ctx->async_remaining) {
        close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char *buf = static_cast<char *>(std::malloc(size + 16));
    if (!buf) {
        HTTPD_LOG(3, "[HTTPD]FAIL(async):alloc content error, no memory.");
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != size) {
        std::free(buf);
        return -1;
    }
    int tries = ctx->content_type >= HTTP_CT_ROOT && ctx->content_type <= HTTP_CT_ZIP ? 5 : 10;
    int sent = http_send_block(ctx, buf + size - ctx->async_remaining, ctx->async_remaining, tries);
    std::free(buf);
    if (sent < 0)
        return -1;
    ctx->async_remaining -= static_cast<size_t>(sent);
    return 0;
}
