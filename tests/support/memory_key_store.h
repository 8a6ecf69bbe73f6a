#pragma once

#include "services/data_protection.h"
#include "utils/api_error.h"

#include <QByteArray>

#include <optional>

namespace korvel::testing {

// A secret store in memory. `reachable = false` makes it fail like a machine without
// a secret service.
class MemoryKeyStore final : public SecretKeyStore {
public:
    explicit MemoryKeyStore(bool reachable = true) : reachable_(reachable) {}

    QCoro::Task<std::optional<QByteArray>> readKey() override
    {
        if (!reachable_)
            throw ApiError(QStringLiteral("no secret service"));
        co_return std::optional<QByteArray>(key_);
    }

    QCoro::Task<void> writeKey(QByteArray key) override
    {
        if (!reachable_)
            throw ApiError(QStringLiteral("no secret service"));
        key_ = key;
        ++writes_;
        co_return;
    }

    const std::optional<QByteArray>& key() const { return key_; }
    int writes() const { return writes_; }

private:
    bool reachable_;
    std::optional<QByteArray> key_;
    int writes_ = 0;
};

} // namespace korvel::testing
