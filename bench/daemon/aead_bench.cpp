// ChaCha20-Poly1305 (IETF) sealing of one transport packet, from each of the two libraries the daemon
// links: libsodium's one call, and OpenSSL's EVP with a context made once per key and only the nonce
// set per packet (what an engine would keep per keypair and thread). Plaintext sizes from a game's
// small datagrams to a full tunnel MTU.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kTag = 16;
const std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8};

std::array<std::uint8_t, 12> nonceOf(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data() + 4, &counter, sizeof counter);
    return nonce;
}

void Sodium(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> plain(size, 7);
    std::vector<std::uint8_t> sealed(size + kTag);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        auto nonce = nonceOf(counter++);
        unsigned long long length = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length, plain.data(), size, nullptr, 0, nullptr,
                                                  nonce.data(), kKey.data());
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void OpenSsl(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> plain(size, 7);
    std::vector<std::uint8_t> sealed(size + kTag);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        auto nonce = nonceOf(counter++);
        int length = 0;
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(context.get(), sealed.data(), &length, plain.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(context.get(), sealed.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTag, sealed.data() + size);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(Sodium)->Arg(16)->Arg(32)->Arg(64)->Arg(96)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(1420);
BENCHMARK(OpenSsl)->Arg(16)->Arg(32)->Arg(64)->Arg(96)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(1420);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
