// The older user-configuration image reader: one copy (header, DES, digest,
// zlib) and the archive table behind it. The first byte picks which: 0 the
// whole copy under the key of the description "ORVA-C100", else the
// uncompressed archive alone, so the table parser is reached without a
// valid digest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/usr_cfg_conv/usr_cfg_conv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uc_old_file> files;
    if (data[0] == 0) {
        char key[9];
        if (usr_cfg_old_key("ORVA-C100", 9, key) != 0)
            return 0;
        uint8_t k[8];
        std::memcpy(k, key, 8);
        std::vector<uint8_t> plain;
        if (uc_old_release_copy(data + 1, size - 1, k, &plain) == 0)
            uc_old_archive(plain.data(), plain.size(), &files);
    } else {
        uc_old_archive(data + 1, size - 1, &files);
    }
    for (const uc_old_file &f : files) {
        // Every path that comes out is relative, and each of its elements a
        // plain name ("a..b" is one; "..", "." and "" are not).
        std::string p = f.path + "/";
        if (p.size() == 1 || p[0] == '/')
            __builtin_trap();
        for (size_t at = 0, next; (next = p.find('/', at)) != std::string::npos; at = next + 1) {
            std::string e = p.substr(at, next - at);
            if (e.empty() || e == "." || e == "..")
                __builtin_trap();
        }
    }
    return 0;
}
