#pragma once

#include "models/character.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace korvel {

// Fills a character's text: every "{{user}}" becomes the user name and, when the
// time switch is on, every "{{time}}" becomes `now` (else the current local time) as
// "Y-MM-DD hh:mm:ss". The text is trimmed before and after.
QString resolveCharacterTemplateText(const QString& text, bool timeEnabled, const QString& userName,
                                     const std::optional<QDateTime>& now = std::nullopt);

// The name a viewer is called by in character texts: the trimmed display name of the
// profile summary when there is one and it is not blank, else "用户".
QString characterTemplateViewerName(const std::optional<QString>& profileDisplayName);

// The viewer's form: the text filled with the viewer's name (from the display name of
// the viewer's profile summary, none without a summary) and, when the character's
// real-time switch is on, the current time.
QString resolveCharacterTemplateTextForViewer(const std::optional<QString>& profileDisplayName,
                                              const Character& character, const QString& text);

} // namespace korvel
