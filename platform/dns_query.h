// Asynchronous name resolution; results are delivered on the event loop.
//
// On this PC names are looked up in the root's "/etc/hosts" (a stand-in that
// tests control) and dotted addresses are taken as they are; no other name
// resolves and no query leaves the machine.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error types given to the failure handler: name-resolution failures are
// 1000 to 1009 for every caller (connection owners test that range).
enum {
    DNS_ERR_NOT_FOUND = 1000,   // the name has no address
    DNS_ERR_BAD_NAME = 1001,    // empty or over-long name
    DNS_ERR_INTERNAL = 1002,    // the query could not be started
};

typedef void (*dns_success_cb)(uint32_t addr_be, void *user);
typedef void (*dns_failure_cb)(void *user, int error_type);

// Starts a query; exactly one of the handlers later runs on the loop (never
// inside this call), unless the query is stopped first. An empty or over-long
// name is answered DNS_ERR_BAD_NAME that way too. Returns 0, or -1 for a NULL
// name, no handler at all, or when the loop refuses the answer's timer.
int dns_query_start(const char *name, dns_success_cb ok, dns_failure_cb fail, void *user);
// Cancels the pending queries of `name` (no handler runs).
int dns_query_stop(const char *name);
// Releases what is held for `name` (the failed addresses below). 0.
int dns_query_free(const char *name);
// Told that a connection to `addr` (dotted text) for `name` failed: later
// answers prefer another address of the name while there is one. 0.
int dns_response_update(const char *name, const char *addr);

// Blocking lookup for threads that connect on their own (the same hosts
// file and dotted addresses as above, in file order, failed addresses not
// skipped): the number of addresses written (at most `max`), or the
// negative error type (-DNS_ERR_NOT_FOUND, -DNS_ERR_BAD_NAME).
int dns_resolve_blocking(const char *name, uint32_t *addrs_be, int max);

// Periodic refresh of a name the caller keeps using: every `seconds` the
// name is looked up again. On this PC answers are never cached, so the
// refresh only checks that the name still resolves (and logs when it does
// not). A second start for the same name changes its period. 0, or -1 for a
// bad argument or when the loop refuses the timer.
int dns_refresh_timer_start(const char *host, uint32_t seconds);
// Ends the refresh of `host` (nothing when none runs). 0.
int dns_refresh_timer_stop(const char *host);
// Whether a refresh of `host` runs (tests). 1 or 0.
int dns_refresh_timer_running(const char *host);

// The name servers of the device, as the network services give them: a
// getter fills both addresses (network byte order) and returns 0, or -1.
typedef int (*dns_get_server_handle)(uint32_t *pri_be, uint32_t *snd_be);
// Empties the list of name servers and forgets the getter. 0.
int dns_list_init(void);
void register_get_dns_server_handle(dns_get_server_handle handle);
// The servers of the registered getter; -1 without one or when it fails.
int dns_get_servers(uint32_t *pri_be, uint32_t *snd_be);

#ifdef __cplusplus
}
#endif
