/*
 * Fills the {{user}} and {{time}} placeholders of a character's text. The viewer variant picks the
 * name from the profile and the time switch from the character, then hands both to the general
 * function.
 */
#include "utils/character_text_template.h"

#include "utils/text_utils.h"

namespace korvel {

QString resolveCharacterTemplateText(const QString& text, bool timeEnabled, const QString& userName,
                                     const std::optional<QDateTime>& now)
{
    QString result = trimText(text);
    result.replace(QStringLiteral("{{user}}"), userName);
    // With time disabled, {{time}} stays in the text as written.
    if (timeEnabled) {
        const QDateTime at = now.value_or(QDateTime::currentDateTime());
        const QDate d = at.date();
        const QTime t = at.time();
        // Pads to two digits, so 7 becomes "07".
        const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
        const QString stamp = QString::number(d.year()) + u'-' + two(d.month()) + u'-' + two(d.day())
            + u' ' + two(t.hour()) + u':' + two(t.minute()) + u':' + two(t.second());
        result.replace(QStringLiteral("{{time}}"), stamp);
    }
    // Trimmed again because an empty user name can leave a space at the edge: "{{user}} hi"
    // becomes " hi".
    return trimText(result);
}

QString characterTemplateViewerName(const std::optional<QString>& profileDisplayName)
{
    // A missing or blank profile name falls through to the general word below.
    if (profileDisplayName) {
        const QString name = trimText(*profileDisplayName);
        if (!name.isEmpty())
            return name;
    }
    return QStringLiteral("用户");
}

QString resolveCharacterTemplateTextForViewer(const std::optional<QString>& profileDisplayName,
                                              const Character& character, const QString& text)
{
    return resolveCharacterTemplateText(text, character.realTimeEnabled,
                                        characterTemplateViewerName(profileDisplayName));
}

} // namespace korvel
