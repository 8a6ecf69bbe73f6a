#pragma once

#include <QList>
#include <QString>

namespace korvel {

// The two fields of a prompt preset that merging reads.
struct PromptPresetText {
    QString content;
    QString position; // "prepend" puts the text before the base; anything else after it
};

// Puts the presets' texts around a prompt text: the "prepend" ones before it, the
// others after it, each separated by a blank line. A base that already carries the
// same blocks (an earlier merge) loses them first, so merging twice changes nothing.
QString mergePromptPresetContent(const QString& base, const QList<PromptPresetText>& presets);

// The same for any preset record with `content` and `position` fields.
template <typename Preset>
    requires requires(const Preset& p) { QString(p.content); QString(p.position); }
QString mergePromptPresetContent(const QString& base, const QList<Preset>& presets)
{
    QList<PromptPresetText> texts;
    texts.reserve(presets.size());
    for (const Preset& p : presets)
        texts.append({QString(p.content), QString(p.position)});
    return mergePromptPresetContent(base, texts);
}

} // namespace korvel
