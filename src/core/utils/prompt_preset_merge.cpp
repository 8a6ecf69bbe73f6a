/*
 * Wraps a base prompt in preset texts. The presets are split into a head and a tail list, with
 * blank ones dropped. Blocks that the same lists left on the base are then stripped, and the lists
 * are joined around what remains.
 */
#include "utils/prompt_preset_merge.h"

#include "utils/text_utils.h"

#include <QStringList>

namespace korvel {
namespace {

const QString blockSeparator = QStringLiteral("\n\n");

// Removes the blocks of an earlier merge with the same head and tail from the base.
QString stripPresetBlocks(const QString& base, const QStringList& head, const QStringList& tail)
{
    QString b = trimText(base);
    const QString h = trimText(head.join(blockSeparator));
    if (!h.isEmpty()) {
        // An earlier merge into an empty base ends as the bare head, because the final trim
        // removed its separator.
        if (b == h)
            b.clear();
        else if (b.startsWith(h + blockSeparator))
            b = trimText(b.mid(h.size() + blockSeparator.size()));
    }
    const QString t = trimText(tail.join(blockSeparator));
    if (!t.isEmpty()) {
        // With an empty base, head "A" and tail "B", only "B" is left here, and it is cleared.
        if (b == t)
            b.clear();
        else if (b.endsWith(blockSeparator + t))
            b = trimText(b.left(b.size() - t.size() - blockSeparator.size()));
    }
    return b;
}

} // namespace

QString mergePromptPresetContent(const QString& base, const QList<PromptPreset>& presets)
{
    QStringList head;
    QStringList tail;
    for (const PromptPreset& preset : presets) {
        const QString content = trimText(preset.content);
        if (content.isEmpty())
            continue;
        (preset.position == u"prepend" ? head : tail).append(content);
    }
    if (head.isEmpty() && tail.isEmpty())
        return trimText(base);
    QString b = stripPresetBlocks(base, head, tail);
    if (!head.isEmpty())
        b = head.join(blockSeparator) + blockSeparator + b;
    if (!tail.isEmpty())
        b = b + blockSeparator + tail.join(blockSeparator);
    return trimText(b);
}

} // namespace korvel
