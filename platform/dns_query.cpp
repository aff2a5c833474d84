// Name resolution on this PC: dotted addresses and "localhost" answer as
// they are, other names come from the root's "/etc/hosts"; nothing is ever
// asked of a real name server. Each query is answered from a one-shot 0 ms
// timer of the event loop, so the handler never runs inside dns_query_start.
//
// One lock (Dns::lock) guards the pending queries and the failed addresses;
// it is never held while a handler or the event loop's functions run.
#include "platform/dns_query.h"

#include "platform/inet.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

#include <atomic>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxNameLen = 253;

struct Query {
    std::string name;
    dns_success_cb ok;
    dns_failure_cb fail;
    void *user;
    int timer_id;
};

struct LowerLess {
    bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct Dns {
    std::mutex lock;
    std::map<uintptr_t, Query> pending;   // by query number
    uintptr_t next = 1;
    // Addresses a caller reported as failing, per name: the next answer
    // prefers another address of the name when the hosts file has one.
    std::map<std::string, std::set<uint32_t>, LowerLess> failed;
};

Dns &dns()
{
    static Dns *d = new Dns;
    return *d;
}

// Every IPv4 address the hosts file gives `name`, in file order.
std::vector<uint32_t> hosts_lookup(const char *name)
{
    std::vector<uint32_t> out;
    std::string path = orva_path("/etc/hosts");
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char *hash = strchr(line, '#');
        if (hash)
            *hash = '\0';
        char *save = nullptr;
        char *addr = strtok_r(line, " \t\r\n", &save);
        if (!addr)
            continue;
        struct in_addr a;
        // IPv6 lines and anything else that is not a dotted address are skipped.
        if (!valid_ip_addr(addr) || inet_pton(AF_INET, addr, &a) != 1)
            continue;
        for (char *tok = strtok_r(nullptr, " \t\r\n", &save); tok; tok = strtok_r(nullptr, " \t\r\n", &save)) {
            if (strcasecmp(tok, name) == 0) {
                out.push_back(a.s_addr);
                break;
            }
        }
    }
    fclose(f);
    return out;
}

// Resolves `name`; 0 with the address in network order, or an error type.
int resolve(const std::string &name, uint32_t *addr_be)
{
    if (name.empty() || name.size() > kMaxNameLen)
        return DNS_ERR_BAD_NAME;
    struct in_addr a;
    if (valid_ip_addr(name.c_str()) && inet_pton(AF_INET, name.c_str(), &a) == 1) {
        *addr_be = a.s_addr;
        return 0;
    }
    if (strcasecmp(name.c_str(), "localhost") == 0) {
        *addr_be = htonl(INADDR_LOOPBACK);
        return 0;
    }
    std::vector<uint32_t> found = hosts_lookup(name.c_str());
    if (found.empty())
        return DNS_ERR_NOT_FOUND;
    Dns &d = dns();
    std::lock_guard<std::mutex> g(d.lock);
    auto bad = d.failed.find(name);
    if (bad != d.failed.end()) {
        for (uint32_t cand : found) {
            if (!bad->second.count(cand)) {
                *addr_be = cand;
                return 0;
            }
        }
        // Every address failed once: start over with the first.
        d.failed.erase(bad);
    }
    *addr_be = found.front();
    return 0;
}

// Runs on the event loop.
void answer(void *arg)
{
    auto key = reinterpret_cast<uintptr_t>(arg);
    Dns &d = dns();
    Query q;
    {
        std::lock_guard<std::mutex> g(d.lock);
        auto it = d.pending.find(key);
        if (it == d.pending.end())
            return;   // stopped meanwhile
        q = it->second;
        d.pending.erase(it);
    }
    uint32_t addr = 0;
    int err = resolve(q.name, &addr);
    if (err == 0) {
        if (q.ok)
            q.ok(addr, q.user);
    } else if (q.fail) {
        q.fail(q.user, err);
    }
}

} // namespace

extern "C" int dns_query_start(const char *name, dns_success_cb ok, dns_failure_cb fail, void *user)
{
    if (!name || (!ok && !fail))
        return -1;
    Dns &d = dns();
    uintptr_t key;
    {
        std::lock_guard<std::mutex> g(d.lock);
        key = d.next++;
        // A name longer than any host name is kept short: it is answered
        // DNS_ERR_BAD_NAME anyway.
        std::string n(name, strnlen(name, kMaxNameLen + 1));
        d.pending.emplace(key, Query{.name = n, .ok = ok, .fail = fail, .user = user, .timer_id = -1});
    }
    int id = inet_add_high_precision_timer(answer, reinterpret_cast<void *>(key), 0, 1);
    std::lock_guard<std::mutex> g(d.lock);
    auto it = d.pending.find(key);
    if (id < 0) {
        if (it != d.pending.end())
            d.pending.erase(it);
        return -1;
    }
    // From another thread the answer may have run already.
    if (it != d.pending.end())
        it->second.timer_id = id;
    return 0;
}

extern "C" int dns_query_stop(const char *name)
{
    if (!name)
        return -1;
    std::vector<int> timers;
    Dns &d = dns();
    {
        std::lock_guard<std::mutex> g(d.lock);
        for (auto it = d.pending.begin(); it != d.pending.end();) {
            if (strcasecmp(it->second.name.c_str(), name) == 0) {
                if (it->second.timer_id > 0)
                    timers.push_back(it->second.timer_id);
                it = d.pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Timer ids are never reused, so deleting one that already ran is harmless;
    // the answer would find nothing pending anyway.
    for (int id : timers)
        inet_del_timer(id);
    return 0;
}

extern "C" int dns_query_free(const char *name)
{
    if (!name)
        return 0;
    Dns &d = dns();
    std::lock_guard<std::mutex> g(d.lock);
    d.failed.erase(name);
    return 0;
}

extern "C" int dns_response_update(const char *name, const char *addr)
{
    struct in_addr a;
    if (!name || !addr || !valid_ip_addr(addr) || inet_pton(AF_INET, addr, &a) != 1)
        return 0;
    Dns &d = dns();
    std::lock_guard<std::mutex> g(d.lock);
    d.failed[name].insert(a.s_addr);
    return 0;
}

extern "C" int dns_resolve_blocking(const char *name, uint32_t *addrs_be, int max)
{
    if (!name || !addrs_be || max < 1)
        return -DNS_ERR_BAD_NAME;
    std::string n(name, strnlen(name, kMaxNameLen + 1));
    if (n.empty() || n.size() > kMaxNameLen)
        return -DNS_ERR_BAD_NAME;
    struct in_addr a;
    if (valid_ip_addr(n.c_str()) && inet_pton(AF_INET, n.c_str(), &a) == 1) {
        addrs_be[0] = a.s_addr;
        return 1;
    }
    if (strcasecmp(n.c_str(), "localhost") == 0) {
        addrs_be[0] = htonl(INADDR_LOOPBACK);
        return 1;
    }
    std::vector<uint32_t> found = hosts_lookup(n.c_str());
    if (found.empty())
        return -DNS_ERR_NOT_FOUND;
    int k = 0;
    for (uint32_t v : found) {
        if (k == max)
            break;
        addrs_be[k++] = v;
    }
    return k;
}

namespace {

struct RefreshEntry {
    int timer;
    std::unique_ptr<std::string> name;   // the timer's argument
};

struct Refresh {
    std::mutex lock;
    std::map<std::string, RefreshEntry, LowerLess> timers;
};

Refresh &refresh()
{
    static Refresh *r = new Refresh;
    return *r;
}

void refresh_tick(void *arg)
{
    Refresh &r = refresh();
    std::string host;
    {
        std::lock_guard<std::mutex> g(r.lock);
        for (auto &[h, e] : r.timers)
            if (e.name.get() == arg)
                host = h;
    }
    if (host.empty())
        return;   // stopped meanwhile
    uint32_t addr = 0;
    if (resolve(host, &addr) != 0)
        fprintf(stderr, "[DNS]refresh of %s: no address\n", host.c_str());
}

} // namespace

extern "C" int dns_refresh_timer_start(const char *host, uint32_t seconds)
{
    if (!host || !host[0] || seconds == 0)
        return -1;
    dns_refresh_timer_stop(host);
    auto name = std::make_unique<std::string>(host);
    int id = inet_add_timer(refresh_tick, name.get(), seconds, -1);
    if (id < 0)
        return -1;
    Refresh &r = refresh();
    std::lock_guard<std::mutex> g(r.lock);
    r.timers[host] = RefreshEntry{id, std::move(name)};
    return 0;
}

extern "C" int dns_refresh_timer_stop(const char *host)
{
    if (!host)
        return 0;
    Refresh &r = refresh();
    int id = -1;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.timers.find(host);
        if (it == r.timers.end())
            return 0;
        id = it->second.timer;
        r.timers.erase(it);
    }
    inet_del_timer(id);
    return 0;
}

extern "C" int dns_refresh_timer_running(const char *host)
{
    if (!host)
        return 0;
    Refresh &r = refresh();
    std::lock_guard<std::mutex> g(r.lock);
    return r.timers.count(host) ? 1 : 0;
}

namespace {
std::atomic<dns_get_server_handle> g_dns_server_handle{nullptr};
}

extern "C" int dns_list_init(void)
{
    g_dns_server_handle.store(nullptr);
    return 0;
}

extern "C" void register_get_dns_server_handle(dns_get_server_handle handle)
{
    g_dns_server_handle.store(handle);
}

extern "C" int dns_get_servers(uint32_t *pri_be, uint32_t *snd_be)
{
    dns_get_server_handle h = g_dns_server_handle.load();
    return h ? h(pri_be, snd_be) : -1;
}
