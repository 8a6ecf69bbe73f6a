#pragma once

#include "models/prompt_preset.h"

#include <QList>
#include <QString>

namespace korvel {

// Puts the presets' texts around a prompt text: the "prepend" ones before it, the
// others after it, each separated by a blank line. A base that already carries the
// same blocks (an earlier merge) loses them first, so merging twice changes nothing.
QString mergePromptPresetContent(const QString& base, const QList<PromptPreset>& presets);

} // namespace korvel
