// Firmware signature check: a whole 16 MiB image through the RSA-2048
// check (SHA-256, the 2048-bit exponentiation, the body decryption), and
// the 16-bit-limb exponentiation against mbedTLS's RSA public operation.
// The image and keys come from tools/mkfw.py (made here at first use).
//
//   bench_upgrade [benchmark options]
// Compare the first figure with
//   openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto
//       -verify fw2048.pub.pem -signature sig.bin zeroed.bin
// on the same image (the files are left in the bench directory).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "devmgmt/fw_bignum.h"
#include "devmgmt/fw_verify.h"

namespace {

// Builds one signed firmware image with the mkfw.py script and times three jobs: the full
// signature check, the bare mod_exp, and mbedTLS's RSA public operation. The benchmarks take their
// input from the Fixture behind fx(), which also leaves the files for the openssl comparison in
// kDir. The 256-byte signature sits at offset 32 of the image, lowest byte first, so it is
// reversed before it goes to openssl or mbedTLS.
const std::string kDir = "/tmp/orva-bench-upgrade";

std::vector<uint8_t> slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Fixture {
    std::vector<uint8_t> image;
    std::string key;
    Fixture()
    {
        std::string mk = "/usr/bin/python3 " ORVA_SOURCE_DIR "/tools/mkfw.py ";
        std::string cmd = "mkdir -p " + kDir + " && " + mk + "key " + kDir + " && " + mk + "build --key2048 " + kDir +
                          "/fw2048.pem --hwid 4F525641433130300000000000000001 --kernel-size 8000000 "
                          "--romfs-size 8000000 --jffs2-size 700000 " + kDir + "/big.bin";
        // Without the image no benchmark here has anything to measure, so a failed script ends the
        // process.
        if (std::system(cmd.c_str()) != 0)
            std::abort();
        image = slurp(kDir + "/big.bin");
        auto k = slurp(kDir + "/firmware-pub-key.rsa2048key");
        key.assign(k.begin(), k.end());
        std::vector<uint8_t> z(image), sig(image.begin() + 32, image.begin() + 288);
        // zeroed.bin has bytes 32 to 287 cleared, so openssl hashes the same message that
        // BM_VerifyImage hands to the check.
        std::memset(z.data() + 32, 0, 256);
        std::ofstream(kDir + "/zeroed.bin", std::ios::binary).write(reinterpret_cast<char *>(z.data()), std::streamsize(z.size()));
        std::vector<uint8_t> rev(sig.rbegin(), sig.rend());
        std::ofstream(kDir + "/sig.bin", std::ios::binary).write(reinterpret_cast<char *>(rev.data()), 256);
    }
};

Fixture &fx()
{
    // The static local runs the script on the first call only; the benchmark library may enter a
    // function several times while it settles the iteration count.
    static Fixture f;
    return f;
}

void BM_VerifyImage(benchmark::State &st)
{
    Fixture &f = fx();
    std::vector<uint8_t> work(f.image.size());
    for (auto _ : st) {
        // The buffer is recopied and its signature field cleared off the clock, so each pass
        // starts from the same bytes whatever the last check wrote into them.
        st.PauseTiming();
        std::memcpy(work.data(), f.image.data(), work.size());
        std::memset(work.data() + 32, 0, 256);
        st.ResumeTiming();
        int ok = rsa_sign_verify(f.key.data(), f.key.size(), work.data(), work.size(), f.image.data() + 32, 256, 0, 0);
        if (ok != 1)
            st.SkipWithError("not verified");
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.image.size()));
}
BENCHMARK(BM_VerifyImage)->Unit(benchmark::kMillisecond);

void BM_ModExp16(benchmark::State &st)
{
    Fixture &f = fx();
    std::vector<uint8_t> n(256, 0xC5), s(f.image.begin() + 32, f.image.begin() + 288);
    // A made-up modulus is enough for timing. These two lines keep it 2048 bits long and odd
    // whatever the fill byte; 0xC5 already has both bits set.
    n[0] |= 0x80;
    n[255] |= 1;
    bignum *bn = bn_from_be_bytes(n.data(), n.size()), *bs = bn_from_be_bytes(s.data(), s.size()),
           *be = bn_from_u32(65537);
    for (auto _ : st) {
        bignum *r = mod_exp(bs, be, bn);
        benchmark::DoNotOptimize(r);
        bn_free(r);
    }
    bn_free(bn);
    bn_free(bs);
    bn_free(be);
}
BENCHMARK(BM_ModExp16)->Unit(benchmark::kMicrosecond);

void BM_MbedtlsRsaPublic(benchmark::State &st)
{
    Fixture &f = fx();
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    if (mbedtls_pk_parse_public_keyfile(&pk, (kDir + "/fw2048.pub.pem").c_str()) != 0) {
        st.SkipWithError("key");
        return;
    }
    std::vector<uint8_t> s(f.image.begin() + 32, f.image.begin() + 288), out(256);
    // mbedtls_rsa_public reads a big-endian number as long as the modulus, 256 bytes here.
    std::vector<uint8_t> be(s.rbegin(), s.rend());
    for (auto _ : st)
        benchmark::DoNotOptimize(mbedtls_rsa_public(mbedtls_pk_rsa(pk), be.data(), out.data()));
    mbedtls_pk_free(&pk);
}
BENCHMARK(BM_MbedtlsRsaPublic)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
