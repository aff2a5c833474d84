/*
 * Keeps one process-wide root prefix, taken from the environment on first use or replaced by a
 * setter, and puts it in front of absolute paths. The same prefix is hashed with a base number to
 * give System V keys that differ between roots. Reads and changes of the prefix take one mutex.
 */
#include "platform/orva_root.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_root_lock;
std::string *g_root;   // never freed: read from any thread for the process's life

// Caller holds g_root_lock, which also protects the first-use creation.
const std::string &root_locked()
{
    if (!g_root) {
        const char *env = std::getenv("ORVA_ROOT");
        g_root = new std::string(env ? env : "");
        // Stops at one character, so "/srv/cam//" becomes "/srv/cam" and "///" becomes "/", which
        // the next test turns into the empty root.
        while (g_root->size() > 1 && g_root->back() == '/')
            g_root->pop_back();
        if (*g_root == "/")
            g_root->clear();
    }
    return *g_root;
}

// FNV-1a, 32 bits: stable across builds and processes, which is all a key needs.
uint32_t fnv1a(const void *data, size_t n, uint32_t h)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

} // namespace

extern "C" const char *orva_root(void)
{
    // The lock covers only fetching the pointer; the text behind it stays valid until
    // orva_set_root changes the string.
    std::lock_guard<std::mutex> l(g_root_lock);
    return root_locked().c_str();
}

extern "C" void orva_set_root(const char *root)
{
    std::lock_guard<std::mutex> l(g_root_lock);
    // Called for its side effect: it creates the string that the next line assigns to.
    root_locked();
    *g_root = root ? root : "";
    while (g_root->size() > 1 && g_root->back() == '/')
        g_root->pop_back();
    if (*g_root == "/")
        g_root->clear();
}

extern "C" int orva_path(const char *abs, char *out, size_t size)
{
    if (!abs || abs[0] != '/' || !out)
        return -1;
    const char *root = orva_root();
    size_t rl = std::strlen(root), al = std::strlen(abs);
    // The 1 is for the NUL: root "/r" with "/tmp" needs a size of 7 and returns 6.
    if (rl + al + 1 > size)
        return -1;
    std::memcpy(out, root, rl);
    std::memcpy(out + rl, abs, al + 1);
    return static_cast<int>(rl + al);
}

std::string orva_path(std::string_view abs)
{
    return std::string(orva_root()) + std::string(abs);
}

extern "C" key_t orva_ipc_key(key_t base)
{
    const char *root = orva_root();
    if (!root[0])
        return base;
    uint32_t h = fnv1a(root, std::strlen(root), 2166136261u);
    uint32_t b = static_cast<uint32_t>(base);
    h = fnv1a(&b, sizeof b, h);
    // 0 is IPC_PRIVATE and the base keys themselves belong to the empty root.
    if (h == 0 || (h & 0xfff00000u) == 0)
        h |= 0x40000000u;
    return static_cast<key_t>(h & 0x7fffffffu);
}
