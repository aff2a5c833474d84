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
