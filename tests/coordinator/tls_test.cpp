#include "service_support.h"

#include <cstdlib>
#include <filesystem>

namespace quintarel::coordinator {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1 in a directory of its own, removed afterwards.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quintarel-coordinator-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                    " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                    (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
                                    " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a test certificate";
    }
    void TearDown() override { fs::remove_all(dir); }

    CoordinatorOptions options() const {
        CoordinatorOptions options;
        options.http = testing::endpoint("127.0.0.1", 0);
        options.relay = testing::endpoint("127.0.0.1", 0);
        options.apiKey = testing::kApiKey;
        options.tlsCert = dir / "cert.pem";
        options.tlsKey = dir / "key.pem";
        return options;
    }

    fs::path dir;
};

TEST_F(TlsTest, ServesTheApiOverHttpsWithTheGivenCertificate) {
    auto service = Coordinator::start(options());
    ASSERT_TRUE(service) << service.error();
    httplib::SSLClient client("127.0.0.1", (*service)->httpPort());
    client.set_ca_cert_path((dir / "cert.pem").c_str());
    client.enable_server_certificate_verification(true);
    client.set_default_headers({{"X-API-Key", testing::kApiKey}});
    const auto missing = client.Get("/estado/AAAA");
    ASSERT_TRUE(missing) << httplib::to_string(missing.error());
    EXPECT_EQ(missing->status, 404);

    httplib::Client plain("127.0.0.1", (*service)->httpPort());
    plain.set_default_headers({{"X-API-Key", testing::kApiKey}});
    const auto refused = plain.Get("/estado/AAAA");
    EXPECT_TRUE(!refused || refused->status != 404);
}

TEST_F(TlsTest, AnUnreadableCertificateStopsTheStart) {
    CoordinatorOptions broken = options();
    broken.tlsCert = dir / "missing.pem";
    EXPECT_FALSE(Coordinator::start(broken));
}

}  // namespace
}  // namespace quintarel::coordinator
