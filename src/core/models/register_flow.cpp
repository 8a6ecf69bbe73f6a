/*
 * Turns the service's registration settings into a RegisterFlowConfig and works out which
 * community categories a viewer sees. Reading cleans the option lists and rule maps and brings
 * labels to one canonical form. resolvedOptions puts the viewer's gender and orientation through
 * the same normalizers, which is what makes the rule lookups match. It then intersects the rules
 * it finds and filters the section's options with the result.
 */
#include "models/register_flow.h"

#include "models/json_reader.h"
#include "utils/text_utils.h"

#include <QSet>

namespace korvel {
namespace {

// This key names both the section in sectionByKey and the rule list inside a label's rules, so
// both lookups depend on it.
QString communityCategoriesKey()
{
    return QStringLiteral("community_categories");
}

// The text form of any JSON value: a string as it is, anything else as its JSON text.
QString textForm(const Json& value)
{
    // A null item becomes the text "null" and so is kept as an entry, not dropped as a blank.
    return value.is_string() ? fromStd(value.get_ref<const std::string&>()) : dumpJson(value);
}

// Drops blanks and repeats, keeping the first occurrence of each entry.
QStringList withoutBlanksAndRepeats(const QStringList& entries)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& entry : entries) {
        // The set only answers the repeat test; the list keeps the order. For example, "a", "",
        // "b", "a" gives "a", "b".
        if (entry.isEmpty() || seen.contains(entry))
            continue;
        seen.insert(entry);
        out.append(entry);
    }
    return out;
}

// Any array read as trimmed texts without blanks or repeats; anything else is empty.
QStringList decodeStringList(const Json& value)
{
    if (!value.is_array())
        return {};
    QStringList entries;
    // Trimming comes before the repeat check, so " a" and "a" count as one entry and a text of
    // spaces is dropped as blank.
    for (const Json& item : value)
        entries.append(trimText(textForm(item)));
    return withoutBlanksAndRepeats(entries);
}

// Maps alternative gender labels to the canonical ones and passes other labels through trimmed.
// Canonical labels map to themselves, so applying it twice is harmless: " 男性 " gives "男生", which
// stays "男生".
QString normalizeGenderLabel(const QString& label)
{
    const QString trimmed = trimText(label);
    if (trimmed == u"男性")
        return QStringLiteral("男生");
    if (trimmed == u"女性")
        return QStringLiteral("女生");
    if (trimmed == u"跨性")
        return QStringLiteral("跨性别");
    if (trimmed == u"其他")
        return QStringLiteral("非人类");
    return trimmed;
}

// Has a smaller mapping than the gender version, so the two are not interchangeable: "男性" is left
// unchanged here.
QString normalizeOrientationLabel(const QString& label)
{
    const QString trimmed = trimText(label);
    if (trimmed == u"其他")
        return QStringLiteral("非人类");
    return trimmed;
}

using Normalizer = QString (*)(const QString&);

QStringList decodeLabelOptions(const Json& value, Normalizer normalize)
{
    QStringList entries = decodeStringList(value);
    for (QString& entry : entries)
        entry = normalize(entry);
    // A second pass is needed because normalizing can create repeats: "男性" and "男生" both become
    // "男生" and must leave one option.
    return withoutBlanksAndRepeats(entries);
}

// The raw rules, in member order: blank labels and section keys and non-object
// rules are skipped; a later member with the same trimmed name replaces the earlier.
VisibilityRules decodeVisibility(const Json& value)
{
    VisibilityRules rules;
    if (!value.is_object())
        return rules;
    for (const auto& [name, inner] : value.items()) {
        const QString label = trimText(fromStd(name));
        if (label.isEmpty() || !inner.is_object())
            continue;
        VisibilitySections sections;
        for (const auto& [sectionName, list] : inner.items()) {
            const QString sectionKey = trimText(fromStd(sectionName));
            if (sectionKey.isEmpty())
                continue;
            // A value that is no array is stored as an empty list and not skipped. The difference
            // matters: an empty rule hides every option, while a missing rule hides none.
            sections.insert(sectionKey, list.is_array() ? decodeStringList(list) : QStringList{});
        }
        rules.insert(label, sections);
    }
    return rules;
}

// The raw rules with canonical labels; rules of labels that become equal are merged,
// each section's list extended by the entries it does not hold yet.
VisibilityRules decodeLabelVisibility(const Json& value, Normalizer normalize)
{
    VisibilityRules merged;
    for (const auto& [label, sections] : decodeVisibility(value)) {
        const QString canonical = normalize(label);
        // The pointer refers into merged's own storage, so nothing may be inserted into merged
        // while it is in use. The insert below is followed by continue for that reason.
        VisibilitySections* existing = merged.find(canonical);
        if (!existing) {
            merged.insert(canonical, sections);
            continue;
        }
        for (const auto& [sectionKey, options] : sections) {
            QStringList* list = existing->find(sectionKey);
            if (!list) {
                existing->insert(sectionKey, options);
                continue;
            }
            // Merging widens a rule: "男性" with A, B and "男生" with B, C end up as "男生" with A, B,
            // C.
            for (const QString& option : options) {
                if (!list->contains(option))
                    list->append(option);
            }
        }
    }
    return merged;
}

// Returns nullptr when no rule applies, which differs from a pointer to an empty list. The pointer
// refers into rules and is valid only while that map lives unchanged.
const QStringList* communityRule(const VisibilityRules& rules, const QString& label)
{
    if (label.isEmpty())
        return nullptr;
    const VisibilitySections* sections = rules.find(label);
    return sections ? sections->find(communityCategoriesKey()) : nullptr;
}

} // namespace

RegisterPreferenceSection RegisterPreferenceSection::fromJson(const Json& json)
{
    const JsonReader r(json, "RegisterPreferenceSection");
    return {
        .key = r.trimmedText("key"),
        .title = r.trimmedText("title"),
        .description = r.trimmedText("description"),
        .options = decodeStringList(r.value("options")),
    };
}

RegisterFlowConfig RegisterFlowConfig::fromJson(const Json& json)
{
    const JsonReader r(json, "RegisterFlowConfig");
    RegisterFlowConfig config;
    config.registrationBonusPoints = r.numberAsInt("registration_bonus_points", 100);
    config.genderOptions = decodeLabelOptions(r.value("gender_options"), normalizeGenderLabel);
    config.orientationOptions = decodeLabelOptions(r.value("orientation_options"), normalizeOrientationLabel);
    config.sections = r.objectList<RegisterPreferenceSection>("sections", QList<RegisterPreferenceSection>{});
    const Json& visibility = r.value("visibility");
    // A null value is accepted and leaves both rule maps empty, so no option is narrowed.
    if (!visibility.is_null()) {
        if (!visibility.is_object())
            r.fail("visibility", "expected an object");
        const JsonReader v(visibility, "RegisterFlowConfig.visibility");
        config.genderVisibility = decodeLabelVisibility(v.value("gender"), normalizeGenderLabel);
        config.orientationVisibility = decodeLabelVisibility(v.value("orientation"), normalizeOrientationLabel);
    }
    return config;
}

std::optional<RegisterPreferenceSection> RegisterFlowConfig::sectionByKey(const QString& key) const
{
    for (const RegisterPreferenceSection& section : sections) {
        if (section.key == key)
            return section;
    }
    return std::nullopt;
}

QStringList RegisterFlowConfig::resolvedOptions(const QString& gender, const QString& orientation) const
{
    const auto section = sectionByKey(communityCategoriesKey());
    if (!section)
        return {};

    // Unset means that no rule restricts the viewer; set but empty means that nothing is visible.
    // Do not replace it with a plain list, which would merge the two cases.
    std::optional<QStringList> allowed;
    if (const QStringList* rule = communityRule(genderVisibility, normalizeGenderLabel(gender)))
        allowed = *rule;
    if (const QStringList* rule = communityRule(orientationVisibility, normalizeOrientationLabel(orientation))) {
        if (!allowed) {
            allowed = *rule;
        } else {
            // Both rules must allow an option: A, B, C for the gender and B, C, D for the
            // orientation leave B, C.
            QStringList both;
            for (const QString& option : *allowed) {
                if (rule->contains(option))
                    both.append(option);
            }
            allowed = both;
        }
    }
    if (!allowed)
        return section->options;

    // Walking the section's options keeps their order and ignores rule entries the section does
    // not offer. With options C, B, A and allowed B, C, the result is C, B.
    QStringList visible;
    for (const QString& option : section->options) {
        if (allowed->contains(option))
            visible.append(option);
    }
    return visible;
}

const RegisterFlowConfig& RegisterFlowConfig::defaultValue()
{
    // Built on the first call and shared by reference afterwards. Its community section has no
    // options, so resolvedOptions on it is empty for any viewer.
    static const RegisterFlowConfig value{
        .registrationBonusPoints = 100,
        .genderOptions = {QStringLiteral("男生"), QStringLiteral("女生"), QStringLiteral("跨性别"), QStringLiteral("非人类")},
        .orientationOptions = {QStringLiteral("男同"), QStringLiteral("女同"), QStringLiteral("双性恋"), QStringLiteral("非人类")},
        .sections = {
            {QStringLiteral("home_categories"), QStringLiteral("主页分类偏好"),
             QStringLiteral("选择你希望首页优先展示的分类项目。"), {}},
            {communityCategoriesKey(), QStringLiteral("社区分类偏好"),
             QStringLiteral("选择你希望社区优先展示的分类项目。"), {}},
        },
        .genderVisibility = {},
        .orientationVisibility = {},
    };
    return value;
}

} // namespace korvel
