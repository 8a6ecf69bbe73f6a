#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace korvel {

// A map from text to text that remembers insertion order. Writing a key again keeps
// its place; a key that was removed and is written again goes to the end. A value may
// be given as UTF-8 bytes: it is kept as those bytes (shared, not copied) and its text is
// made only when it is read as text, so a large value held mostly as bytes (a message
// history) costs no second copy in UTF-16.
class OrderedTextMap {
public:
    std::optional<QString> value(const QString& key) const
    {
        const auto it = entries_.constFind(key);
        if (it == entries_.constEnd())
            return std::nullopt;
        return it->isUtf8 ? QString::fromUtf8(it->utf8) : it->value;
    }
    // The value as UTF-8: the very bytes it was given as, else its text converted.
    std::optional<QByteArray> utf8Value(const QString& key) const
    {
        const auto it = entries_.constFind(key);
        if (it == entries_.constEnd())
            return std::nullopt;
        return it->isUtf8 ? it->utf8 : it->value.toUtf8();
    }
    bool contains(const QString& key) const { return entries_.contains(key); }

    void insert(const QString& key, const QString& value) { put(key, value, {}, false); }
    // Sets the key to the text these UTF-8 bytes hold, keeping the bytes themselves.
    void insertUtf8(const QString& key, const QByteArray& utf8) { put(key, {}, utf8, true); }

    // The forms an entry holds (its text or its bytes, whichever it was given as), so
    // that a caller can let go of them elsewhere; both empty when the key is absent.
    struct Held {
        QString text;
        QByteArray utf8;
    };
    Held held(const QString& key) const
    {
        const auto it = entries_.constFind(key);
        if (it == entries_.constEnd())
            return {};
        return {it->value, it->utf8};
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
            f(key, *value(key));
    }

private:
    struct Entry {
        QString value;
        QByteArray utf8;
        bool isUtf8 = false;
        quint64 position = 0;
    };

    void put(const QString& key, const QString& text, const QByteArray& utf8, bool isUtf8)
    {
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            it->value = text;
            it->utf8 = utf8;
            it->isUtf8 = isUtf8;
            return;
        }
        const quint64 position = next_++;
        entries_.insert(key, Entry{text, utf8, isUtf8, position});
        order_.emplace(position, key);
    }

    QHash<QString, Entry> entries_;
    std::map<quint64, QString> order_;
    quint64 next_ = 0;
};

} // namespace korvel
