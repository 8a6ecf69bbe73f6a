/*
 * Turns session values into prefixed base64 text and back, through DPAPI on Windows and
 * AES-256-GCM elsewhere. Outside Windows prepare() has to finish first: it reads the key from the
 * secret store, or makes and stores one, and leaves it in key_, which protect() and unprotect()
 * then use. Keychain access goes through runKeychainJob(), which turns a signal-driven job into an
 * awaitable result with a time limit. Without a key, or when a cipher step fails, text passes
 * through unchanged, and the prefix tells sealed from plain text on reading.
 */
#include "services/data_protection.h"

#include "services/store_files.h"
#include "utils/api_error.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dpapi.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qt6keychain/keychain.h>
#endif

Q_LOGGING_CATEGORY(lcProtection, "korvel.protection")

namespace korvel {

namespace {

#ifdef Q_OS_WIN
const QString kPrefix = QStringLiteral("dpapi1:");
#else
// Names the layout nonce, cipher text, tag. unprotect() returns text without this prefix as it is,
// so a changed prefix would leave existing values unopened.
const QString kPrefix = QStringLiteral("aesgcm1:");
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Service and entry together locate the key. Under other names readKey() would find nothing,
// prepare() would make a new key, and values sealed with the old one would no longer open.
const QString kKeychainService = QStringLiteral("Korvel");
const QString kKeychainEntry = QStringLiteral("session-protection-key");

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Returns nonce, cipher text and tag in one array, or nothing when an OpenSSL step fails. GCM adds
// no padding, so 5 bytes of text give 12 + 5 + 16 = 33 bytes, which protect() writes as 44 base64
// characters after the prefix.
std::optional<QByteArray> sealAesGcm(const QByteArray& key, const QByteArray& plain)
{
    // Each call needs a fresh nonce: using one twice under the same key breaks both the secrecy
    // and the integrity of GCM. It is not secret, so it travels in front of the text.
    QByteArray nonce(kNonceSize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1)
        return std::nullopt;
    CipherContext c;
    // The order matters: the cipher first, then the nonce length, then key and nonce, because the
    // length decides how many nonce bytes are read.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                              reinterpret_cast<const unsigned char*>(nonce.constData()))
               != 1)
        return std::nullopt;
    QByteArray cipher(plain.size() + kTagSize, Qt::Uninitialized);
    int written = 0;
    int total = 0;
    if (EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.constData()), static_cast<int>(plain.size()))
        != 1)
        return std::nullopt;
    total = written;
    if (EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + total, &written) != 1)
        return std::nullopt;
    total += written;
    QByteArray tag(kTagSize, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
        return std::nullopt;
    cipher.resize(total);
    return nonce + cipher + tag;
}

std::optional<QByteArray> openAesGcm(const QByteArray& key, const QByteArray& sealed)
{
    // Below 28 bytes nonce and tag do not both fit, and the length given to mid() would be
    // negative. Exactly 28 bytes is valid and holds an empty text.
    if (sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const QByteArray nonce = sealed.left(kNonceSize);
    const QByteArray cipher = sealed.mid(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    QByteArray tag = sealed.right(kTagSize);
    CipherContext c;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                              reinterpret_cast<const unsigned char*>(nonce.constData()))
               != 1)
        return std::nullopt;
    QByteArray plain(cipher.size() + kTagSize, Qt::Uninitialized);
    int written = 0;
    if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipher.constData()), static_cast<int>(cipher.size()))
        != 1)
        return std::nullopt;
    int total = written;
    // The expected tag must be set before the final step, which compares it. Until that step
    // succeeds the bytes in plain are unverified and must not be handed out.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        return std::nullopt;
    if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &written) != 1)
        return std::nullopt; // wrong key or altered text
    total += written;
    plain.resize(total);
    return plain;
}

// What a keychain job left behind, captured inside its finished signal.
struct JobOutcome {
    bool finished = false;
    bool failed = false;
    bool missing = false;
    QByteArray data;
};

// Waits for the job's signal or the time-out, whichever comes first. After a time-out the other
// fields hold their defaults, so callers test finished before anything else. The job deletes
// itself and must not be touched afterwards.
QCoro::Task<JobOutcome> runKeychainJob(QKeychain::Job* job, std::chrono::milliseconds timeout)
{
    // Shared with the signal handler, since a job that answers after the time-out still writes
    // here when this coroutine has already returned.
    auto outcome = std::make_shared<JobOutcome>();
    store::Completion done;
    job->setAutoDelete(true);
    // With the fallback off, a missing secret store is reported as an error instead of the library
    // keeping the key in plain text.
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome, done](QKeychain::Job* finished) mutable {
        outcome->finished = true;
        outcome->failed = finished->error() != QKeychain::NoError;
        outcome->missing = finished->error() == QKeychain::EntryNotFound;
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished); read && !outcome->failed)
            outcome->data = read->binaryData();
        done.succeed();
    });
    // The timer belongs to the job: it goes away with it.
    QTimer::singleShot(timeout, job, [done]() mutable { done.succeed(); });
    job->start();
    co_await done;
    co_return JobOutcome(*outcome);
}
#endif

} // namespace

#ifndef Q_OS_WIN
KeychainKeyStore::KeychainKeyStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

QCoro::Task<std::optional<QByteArray>> KeychainKeyStore::readKey()
{
    auto* job = new QKeychain::ReadPasswordJob(kKeychainService);
    job->setKey(kKeychainEntry);
    QCoro::Task<JobOutcome> running = runKeychainJob(job, timeout_);
    const JobOutcome outcome = co_await running;
    if (!outcome.finished)
        throw ApiError(QStringLiteral("the secret store did not answer"));
    // A missing entry is also marked as failed, so it is tested first: having no key yet is normal
    // on a first run, and prepare() then makes one.
    if (outcome.missing)
        co_return std::nullopt;
    if (outcome.failed)
        throw ApiError(QStringLiteral("the secret store is not available"));
    co_return outcome.data;
}

QCoro::Task<void> KeychainKeyStore::writeKey(QByteArray key)
{
    auto* job = new QKeychain::WritePasswordJob(kKeychainService);
    job->setKey(kKeychainEntry);
    job->setBinaryData(key);
    QCoro::Task<JobOutcome> running = runKeychainJob(job, timeout_);
    const JobOutcome outcome = co_await running;
    if (!outcome.finished)
        throw ApiError(QStringLiteral("the secret store did not answer"));
    if (outcome.failed)
        throw ApiError(QStringLiteral("the secret store is not available"));
}
#else
KeychainKeyStore::KeychainKeyStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

QCoro::Task<std::optional<QByteArray>> KeychainKeyStore::readKey()
{
    co_return std::nullopt;
}

QCoro::Task<void> KeychainKeyStore::writeKey(QByteArray)
{
    co_return;
}
#endif

DataProtection::DataProtection(std::shared_ptr<SecretKeyStore> keys) : keys_(std::move(keys)) {}

QCoro::Task<void> DataProtection::prepare()
{
#ifdef Q_OS_WIN
    prepared_ = true;
    co_return;
#else
    if (prepared_)
        co_return;
    // Set before the first wait, so each object makes one attempt: later calls return at once,
    // even after a failure, and the warning is not repeated.
    prepared_ = true;
    QString problem;
    try {
        if (!keys_)
            throw ApiError(QStringLiteral("no secret store"));
        QCoro::Task<std::optional<QByteArray>> reading = keys_->readKey();
        std::optional<QByteArray> key = co_await reading;
        if (!key || key->size() != kKeySize) {
            QByteArray fresh(kKeySize, Qt::Uninitialized);
            if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1)
                throw ApiError(QStringLiteral("no random key could be made"));
            // key_ is set only after the store has accepted the key. If writeKey() throws, the
            // fresh key is dropped, as values sealed with it could not be opened after a restart.
            QCoro::Task<void> writing = keys_->writeKey(fresh);
            co_await writing;
            key = fresh;
        }
        key_ = key;
    } catch (const std::exception& e) {
        problem = QString::fromUtf8(e.what());
    }
    if (!key_)
        qCWarning(lcProtection).noquote()
            << QStringLiteral("session values are stored unencrypted in the owner-only store file (%1)").arg(problem);
#endif
}

bool DataProtection::isProtecting() const
{
#ifdef Q_OS_WIN
    return true;
#else
    return key_.has_value();
#endif
}

QString DataProtection::protect(const QString& plain) const
{
    const QByteArray bytes = plain.toUtf8();
#ifdef Q_OS_WIN
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        qCWarning(lcProtection) << "a session value could not be protected; stored unencrypted";
        return plain;
    }
    // The constructor copies the bytes, so the buffer that DPAPI allocated can be released right
    // after.
    const QByteArray sealed(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    LocalFree(out.pbData);
    return kPrefix + QString::fromLatin1(sealed.toBase64());
#else
    if (!key_)
        return plain;
    const std::optional<QByteArray> sealed = sealAesGcm(*key_, bytes);
    if (!sealed) {
        qCWarning(lcProtection) << "a session value could not be protected; stored unencrypted";
        return plain;
    }
    return kPrefix + QString::fromLatin1(sealed->toBase64());
#endif
}

QString DataProtection::unprotect(const QString& stored) const
{
    if (!stored.startsWith(kPrefix))
        return stored;
    // Without the abort option invalid characters would be skipped, and damaged text would decode
    // to other bytes.
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(kPrefix.size()).toLatin1(),
                                                         QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return stored;
#ifdef Q_OS_WIN
    DATA_BLOB in{static_cast<DWORD>(decoded.decoded.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(decoded.decoded.constData()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return stored;
    const QByteArray plain(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    LocalFree(out.pbData);
    return QString::fromUtf8(plain);
#else
    if (!key_)
        return stored;
    const std::optional<QByteArray> plain = openAesGcm(*key_, decoded.decoded);
    return plain ? QString::fromUtf8(*plain) : stored;
#endif
}

} // namespace korvel
