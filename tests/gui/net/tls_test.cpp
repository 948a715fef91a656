#include "gui/net/http_clients.h"
#include "tests/gui/net/proxy_environment.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace quintarel::gui {
namespace {

// Writes a fresh self-signed certificate for 127.0.0.1 and its key as PEM files.
void writeSelfSigned(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

    std::unique_ptr<FILE, decltype(&std::fclose)> certOut(std::fopen(certFile.c_str(), "w"), std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> keyOut(std::fopen(keyFile.c_str(), "w"), std::fclose);
    ASSERT_TRUE(certOut && keyOut);
    ASSERT_EQ(PEM_write_X509(certOut.get(), cert.get()), 1);
    ASSERT_EQ(PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

TEST(HttpClientsTls, CertificatesAreChecked) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvik-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    writeSelfSigned(dir / "cert.pem", dir / "key.pem");

    httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> served = 0;
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("hello", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    testing::ProxyEnvironment noProxy;
    HttpRequest request;
    request.method = "GET";
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    for (const auto& client : {makeSharedHttpClient("k"), makePublicIpClient()}) {
        auto answer = client->send(request);
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().find("certificate"), std::string::npos) << answer.error();
    }
    EXPECT_EQ(served, 0);

    server.stop();
    thread.join();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quintarel::gui
