// The registry of special URLs: handlers that modules register for a URL and
// method, run by the GET handler (naming the file to send) and by the data
// service (POST bodies). Each entry carries the rights its callers need.
// Beside them, the GET routes whose handlers answer by themselves.
// Event-loop thread only (registrations also come from init callbacks).
#include <cstdlib>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/webapi/http_internal.h"
#include "platform/list.h"

namespace {

// One registered handler. URL and method together are the key, so one URL can have a GET entry and
// a POST entry with different rights. The entry owns url, a strdup() copy freed in
// http_special_reset().
struct SpecialUrl {
    list_head link;
    char *url;
    int method;
    http_special_handler handler;
    uint16_t allow;
};

list_head g_urls = LIST_HEAD_INIT(g_urls);

// A slot of the fixed table; a null handler marks it free, so the zero-initialised table starts
// out empty.
struct GetRoute {
    char path[HTTP_PATH_MAX];
    http_method_handler handler;
};
GetRoute g_routes[HTTP_GET_ROUTES];

SpecialUrl *find(const char *url, int method)
{
    list_for_each_entry(e, &g_urls, SpecialUrl, link) {
        if (e->method == method && std::strcmp(e->url, url) == 0)
            return e;
    }
    return nullptr;
}

} // namespace

int http_special_url_register_ex(const char *url, int method, http_special_handler handler, uint16_t allow)
{
    if (!url || !handler || (method != HTTP_METHOD_GET && method != HTTP_METHOD_POST)) {
        HTTPD_LOG(3, "[HTTPD]special url register failed, invalid arg.");
        return -1;
    }
    // A second registration for the same key replaces handler and rights in place, so the list
    // never holds two entries that find() could choose between.
    if (SpecialUrl *e = find(url, method)) {
        HTTPD_LOG(2, "[HTTPD]%s handle replaced form [%p] to [%p]", url, reinterpret_cast<void *>(e->handler),
                  reinterpret_cast<void *>(handler));
        e->handler = handler;
        e->allow = allow;
        return 0;
    }
    auto *e = static_cast<SpecialUrl *>(std::calloc(1, sizeof(SpecialUrl)));
    if (!e) {
        HTTPD_LOG(3, "[HTTPD]malloc failed");
        return -1;
    }
    e->url = strdup(url);
    if (!e->url) {
        HTTPD_LOG(3, "[HTTPD]malloc buf failed");
        std::free(e);
        return -1;
    }
    e->method = method;
    e->handler = handler;
    e->allow = allow;
    list_add_tail(&e->link, &g_urls);
    HTTPD_LOG(1, "[HTTPD]register special_url[%s]", url);
    return 0;
}

int http_special_url_register(const char *url, int method, http_special_handler handler)
{
    return http_special_url_register_ex(url, method, handler, DS_ALLOW_DEFAULT);
}

http_special_handler http_special_handle(http_context *ctx)
{
    SpecialUrl *e = ctx ? find(ctx->path, ctx->method) : nullptr;
    return e ? e->handler : nullptr;
}

// Answers DS_ALLOW_DEFAULT for a URL nobody registered, so a result from here does not show that a
// handler exists; http_special_handle() tells that by a null.
uint16_t http_special_allow(http_context *ctx)
{
    SpecialUrl *e = ctx ? find(ctx->path, ctx->method) : nullptr;
    return e ? e->allow : DS_ALLOW_DEFAULT;
}

// Looks among the POST entries only: a URL registered just for GET gives null here.
http_special_handler http_upgrade_special_handle(const char *url)
{
    SpecialUrl *e = url ? find(url, HTTP_METHOD_POST) : nullptr;
    return e ? e->handler : nullptr;
}

void http_special_reset(void)
{
    // The _safe form is needed because the body frees the node the loop stands on.
    list_for_each_entry_safe(e, &g_urls, SpecialUrl, link) {
        list_del(&e->link);
        std::free(e->url);
        std::free(e);
    }
}

int http_get_route_register(const char *path, http_method_handler handler)
{
    // The length test keeps room for the terminator, which the strcpy() below relies on: a path of
    // HTTP_PATH_MAX - 1 characters is the longest that fits.
    if (!path || !handler || path[0] != '/' || std::strlen(path) >= HTTP_PATH_MAX) {
        HTTPD_LOG(3, "[HTTPD]get route register failed, invalid arg.");
        return -1;
    }
    GetRoute *slot = nullptr;
    // The whole table is searched for the path before a free slot is used, so a known path is
    // replaced even when the table is full.
    for (GetRoute &r : g_routes) {
        if (r.handler && std::strcmp(r.path, path) == 0) {
            r.handler = handler;
            return 0;
        }
        if (!r.handler && !slot)
            slot = &r;
    }
    if (!slot) {
        HTTPD_LOG(3, "[HTTPD]get route register failed, table full.");
        return -1;
    }
    std::strcpy(slot->path, path);
    slot->handler = handler;
    return 0;
}

http_method_handler http_get_route(const char *path)
{
    if (!path)
        return nullptr;
    for (const GetRoute &r : g_routes)
        if (r.handler && std::strcmp(r.path, path) == 0)
            return r.handler;
    return nullptr;
}
