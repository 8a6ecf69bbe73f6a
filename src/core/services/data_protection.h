#pragma once

// Protection of session values at rest for the current operating-system user.
// Windows: DPAPI. Elsewhere: AES-256-GCM with a random key that the system secret store
// keeps. Protected text is "<version prefix><base64>". When no secret store is reachable
// the values stay plain text (the store file is owner-only) and one warning says so.

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace korvel {

// Keeps the key that protects session values.
class SecretKeyStore {
public:
    virtual ~SecretKeyStore() = default;
    // The stored key; absent when none is stored yet. Fails with ApiError when the
    // secret store cannot be reached.
    virtual QCoro::Task<std::optional<QByteArray>> readKey() = 0;
    // Stores the key. Fails with ApiError when the secret store cannot be reached.
    virtual QCoro::Task<void> writeKey(QByteArray key) = 0;
};

// The system's secret store (Secret Service, KWallet, Keychain) through QtKeychain.
class KeychainKeyStore final : public SecretKeyStore {
public:
    // A secret store that does not answer within `timeout` counts as unreachable.
    explicit KeychainKeyStore(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    QCoro::Task<std::optional<QByteArray>> readKey() override;
    QCoro::Task<void> writeKey(QByteArray key) override;

private:
    std::chrono::milliseconds timeout_;
};

class DataProtection {
public:
    // `keys` is the secret store for the key (not used on Windows, where DPAPI needs none).
    explicit DataProtection(std::shared_ptr<SecretKeyStore> keys);

    // Loads the key, creating and storing one the first time. Never fails: without a
    // reachable secret store protection is off and one warning says so.
    QCoro::Task<void> prepare();

    // True once prepare() found or created a key (always true on Windows).
    bool isProtecting() const;

    // The protected text of the value; the value itself while protection is off.
    QString protect(const QString& plain) const;
    // The plain value of protected text; text that does not unprotect is taken as it is.
    QString unprotect(const QString& stored) const;

private:
    std::shared_ptr<SecretKeyStore> keys_;
    std::optional<QByteArray> key_;
    bool prepared_ = false;
};

} // namespace korvel
