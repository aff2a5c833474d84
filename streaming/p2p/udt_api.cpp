// C facade over the UDT library (see udt_api.h).
#include "streaming/p2p/udt_api.h"

#include <mutex>

#include <udt/udt.h>

namespace {

// Forwards plain C calls to the UDT library and converts boolean options between the caller's int
// and the library's bool. Library startup runs once, on the first udt_startup or udt_socket, so
// the other calls rely on a socket made through udt_socket. Results come back as the library gave
// them; the option calls add a -1 of their own for a bad buffer, and that -1 leaves the library's
// last error as it was.
std::once_flag g_started;

void ensure_started()
{
    std::call_once(g_started, [] { UDT::startup(); });
}

// The library reads boolean options as C++ bool.
bool is_bool_option(int optname)
{
    return optname == UDT_OPT_SNDSYN || optname == UDT_OPT_RCVSYN || optname == UDT_OPT_RENDEZVOUS;
}

} // namespace

extern "C" int udt_startup(void)
{
    ensure_started();
    return 0;
}

extern "C" int udt_socket(int af, int type, int protocol)
{
    ensure_started();
    return UDT::socket(af, type, protocol);
}

extern "C" int udt_bind2(int u, int udp_sock) { return UDT::bind2(u, udp_sock); }

extern "C" int udt_connect(int u, const struct sockaddr *name, int namelen) { return UDT::connect(u, name, namelen); }

extern "C" int udt_send(int u, const char *buf, int len, int flags) { return UDT::send(u, buf, len, flags); }

extern "C" int udt_recv(int u, char *buf, int len, int flags) { return UDT::recv(u, buf, len, flags); }

extern "C" int udt_close(int u) { return UDT::close(u); }

extern "C" int udt_setsockopt(int u, int level, int optname, const void *optval, int optlen)
{
    if (is_bool_option(optname)) {
        // An optlen below 4 would let the int read below run past the caller's buffer.
        if (!optval || optlen < static_cast<int>(sizeof(int)))
            return -1;
        // Any non-zero int counts as true, so 2 sets the option just as 1 does.
        bool b = *static_cast<const int *>(optval) != 0;
        return UDT::setsockopt(u, level, static_cast<UDT::SOCKOPT>(optname), &b, sizeof b);
    }
    return UDT::setsockopt(u, level, static_cast<UDT::SOCKOPT>(optname), optval, optlen);
}

extern "C" int udt_getsockopt(int u, int level, int optname, void *optval, int *optlen)
{
    if (!optval || !optlen)
        return -1;
    if (is_bool_option(optname)) {
        if (*optlen < static_cast<int>(sizeof(int)))
            return -1;
        // The library writes into a local bool, since its size differs from the caller's int; the
        // result is then widened so that all bytes of the int are set.
        bool b = false;
        int n = sizeof b;
        int r = UDT::getsockopt(u, level, static_cast<UDT::SOCKOPT>(optname), &b, &n);
        // On failure the caller's value and length stay untouched.
        if (r == 0) {
            *static_cast<int *>(optval) = b ? 1 : 0;
            *optlen = sizeof(int);
        }
        return r;
    }
    return UDT::getsockopt(u, level, static_cast<UDT::SOCKOPT>(optname), optval, optlen);
}

extern "C" int udt_getlasterror_code(void) { return UDT::getlasterror_code(); }

extern "C" const char *udt_getlasterror_desc(void) { return UDT::getlasterror_desc(); }
