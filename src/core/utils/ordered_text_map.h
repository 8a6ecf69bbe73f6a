#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace korvel {

// A map from text to text that remembers insertion order. Writing a key again keeps
// its place; a key that was removed and is written again goes to the end.
class OrderedTextMap {
public:
    std::optional<QString> value(const QString& key) const
    {
        const auto it = entries_.constFind(key);
        if (it == entries_.constEnd())
            return std::nullopt;
        return it->value;
    }
    bool contains(const QString& key) const { return entries_.contains(key); }

    void insert(const QString& key, const QString& value)
    {
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            it->value = value;
            return;
        }
        const quint64 position = next_++;
        entries_.insert(key, Entry{value, position});
        order_.emplace(position, key);
    }

    void remove(const QString& key)
    {
        const auto it = entries_.constFind(key);
        if (it == entries_.constEnd())
            return;
        order_.erase(it->position);
        entries_.erase(it);
    }

    void clear()
    {
        entries_.clear();
        order_.clear();
    }

    qsizetype size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.isEmpty(); }

    // Every key in insertion order.
    QStringList keys() const
    {
        QStringList out;
        out.reserve(static_cast<qsizetype>(order_.size()));
        for (const auto& [position, key] : order_)
            out.append(key);
        return out;
    }

    // Calls f(key, value) for every entry in insertion order.
    template <typename F>
    void forEach(F&& f) const
    {
        for (const auto& [position, key] : order_)
            f(key, entries_.value(key).value);
    }

private:
    struct Entry {
        QString value;
        quint64 position = 0;
    };
    QHash<QString, Entry> entries_;
    std::map<quint64, QString> order_;
    quint64 next_ = 0;
};

} // namespace korvel
