#pragma once

// The registration choices the service publishes: sign-up points, gender and
// orientation options, named sections of category options, and visibility rules
// that narrow a section's options for a given gender or orientation.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace korvel {

// A map from text to V that keeps the order in which keys were first inserted.
// Visibility rules keep the service's member order; they hold a handful of entries.
template <typename V>
class InsertionOrderedMap {
public:
    using Entry = std::pair<QString, V>;

    InsertionOrderedMap() = default;
    InsertionOrderedMap(std::initializer_list<Entry> entries)
    {
        for (const Entry& e : entries)
            insert(e.first, e.second);
    }

    // Sets the value of a key; a key already present keeps its place.
    void insert(const QString& key, V value)
    {
        if (V* existing = find(key))
            *existing = std::move(value);
        else
            entries_.append({key, std::move(value)});
    }

    const V* find(const QString& key) const
    {
        for (const Entry& e : entries_) {
            if (e.first == key)
                return &e.second;
        }
        return nullptr;
    }
    V* find(const QString& key)
    {
        for (Entry& e : entries_) {
            if (e.first == key)
                return &e.second;
        }
        return nullptr;
    }

    bool contains(const QString& key) const { return find(key) != nullptr; }
    QStringList keys() const
    {
        QStringList out;
        for (const Entry& e : entries_)
            out.append(e.first);
        return out;
    }
    qsizetype size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.isEmpty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const InsertionOrderedMap&) const = default;

private:
    QList<Entry> entries_;
};

// Section key to the options that stay visible.
using VisibilitySections = InsertionOrderedMap<QStringList>;
// Gender or orientation label to its section rules.
using VisibilityRules = InsertionOrderedMap<VisibilitySections>;

struct RegisterPreferenceSection {
    QString key;
    QString title;
    QString description;
    // Trimmed, without blanks or duplicates, in the order of first appearance.
    QStringList options;

    bool operator==(const RegisterPreferenceSection&) const = default;

    static RegisterPreferenceSection fromJson(const Json& json);
};

struct RegisterFlowConfig {
    qint64 registrationBonusPoints = 100;
    QStringList genderOptions;
    QStringList orientationOptions;
    QList<RegisterPreferenceSection> sections;
    VisibilityRules genderVisibility;
    VisibilityRules orientationVisibility;

    bool operator==(const RegisterFlowConfig&) const = default;

    // Tolerant: fails only for a non-number "registration_bonus_points", "sections"
    // that is no array or holds a non-object or a section with a non-text key,
    // title or description, and "visibility" that is no object. Every other
    // malformed part reads as an empty list or map. Gender and orientation labels
    // are mapped to one canonical label each.
    static RegisterFlowConfig fromJson(const Json& json);

    // The first section whose key equals the given one exactly.
    std::optional<RegisterPreferenceSection> sectionByKey(const QString& key) const;

    // The community categories visible to a viewer of this gender and orientation,
    // in the section's order: the gender rule and the orientation rule both apply.
    QStringList resolvedOptions(const QString& gender, const QString& orientation) const;

    // The value used before the service has answered and when its answer cannot be had.
    static const RegisterFlowConfig& defaultValue();
};

} // namespace korvel
