// parseCertFile on an encrypted key at the common library's iteration cap, as
// the GUI thread runs it for an import: the time the window waits at most
// for one PBES2 key file. The other side: OpenSSL reading the same file's
// certificate and decrypting its key with the same password.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <vector>

#include "KyP5.h"
#include "certfile.h"

namespace {

// A certificate and an RSA-2048 key under PBES2 (HMAC-SHA256, AES-256-CBC)
// with the cap's iteration count, made once with the openssl command.
const QString& keyFileAtTheCap()
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("capped.pem"));
    static bool made = false;
    if (!made) {
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString p8 = dir.filePath(QStringLiteral("key.p8"));
        QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"),
                                                      QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                                                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                                                      QStringLiteral("-subj"), QStringLiteral("/CN=bench"),
                                                      QStringLiteral("-out"), cert});
        QProcess::execute(QStringLiteral("openssl"),
                          {QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-in"), key,
                           QStringLiteral("-v2"), QStringLiteral("aes-256-cbc"), QStringLiteral("-v2prf"),
                           QStringLiteral("hmacWithSHA256"), QStringLiteral("-iter"),
                           QString::number(KyPbeMaxIterations()), QStringLiteral("-passout"),
                           QStringLiteral("pass:bench pw"), QStringLiteral("-out"), p8});
        QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                 QStringLiteral("cat '%1' '%2' > '%3'").arg(cert, p8, path)});
        made = true;
    }
    return path;
}

void BM_ParseCertFileAtTheIterationCap(benchmark::State& state)
{
    const QString& path = keyFileAtTheCap();
    std::vector<unsigned char> cert(kCertFileBufferSize), key(kCertFileBufferSize);
    for (auto _ : state) {
        unsigned long certLen = 0, keyLen = 0;
        parseCertFile(path, cert.data(), &certLen, key.data(), &keyLen, QStringLiteral("bench pw"));
        if (keyLen == 0)
            state.SkipWithError("no key came out of the file");
        benchmark::DoNotOptimize(keyLen);
    }
    state.counters["iterations_cap"] = KyPbeMaxIterations();
}
BENCHMARK(BM_ParseCertFileAtTheIterationCap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenSslAtTheIterationCap(benchmark::State& state)
{
    const QByteArray path = keyFileAtTheCap().toLocal8Bit();
    char password[] = "bench pw";
    for (auto _ : state) {
        BIO* in = BIO_new_file(path.constData(), "r");
        X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
        EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, password) : nullptr;
        if (!cert || !key)
            state.SkipWithError("OpenSSL read no certificate or key");
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
        X509_free(cert);
        BIO_free(in);
    }
}
BENCHMARK(BM_OpenSslAtTheIterationCap)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
