// The key text and signature of the RSA-2048 check: Base64 text of a
// PUBLICKEYBLOB, then the signature. Input: [u16 key text length][text]
// [signature, at most 256 bytes used][message rest].
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devmgmt/fw_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t klen = size_t(data[0]) << 8 | data[1];
    if (klen > size - 2)
        klen = size - 2;
    std::vector<char> key(data + 2, data + 2 + klen);
    size_t rest = size - 2 - klen;
    size_t slen = rest < 256 ? rest : 256;
    std::vector<uint8_t> sig(data + 2 + klen, data + 2 + klen + slen);
    std::vector<uint8_t> msg(data + 2 + klen + slen, data + size);
    msg.resize(msg.size() + 700);   // room for the body the check may decrypt
    rsa_sign_verify(key.data(), key.size(), msg.data(), msg.size(), sig.data(), sig.size(), rest & 1, 600);
    return 0;
}
