#include "utils/text_links.h"

#include <QStringView>

namespace korvel {

namespace {

bool startsLinkAt(QStringView text, qsizetype at, qsizetype* schemeLength)
{
    for (const QStringView scheme : {QStringView(u"https://"), QStringView(u"http://")}) {
        if (text.mid(at).startsWith(scheme, Qt::CaseInsensitive)) {
            *schemeLength = scheme.size();
            return true;
        }
    }
    return false;
}

// The end of the link that starts at `at` with a scheme of `schemeLength` characters.
qsizetype linkEnd(QStringView text, qsizetype at, qsizetype schemeLength)
{
    qsizetype end = at + schemeLength;
    while (end < text.size()) {
        char32_t code = text[end].unicode();
        qsizetype width = 1;
        if (text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[end], text[end + 1]);
            width = 2;
        }
        if (endsTextLink(code))
            break;
        end += width;
    }
    return end;
}

} // namespace

bool endsTextLink(char32_t c)
{
    if (QChar::isSpace(c) || c == 0x200B || c == 0xFEFF)
        return true;
    // CJK symbols and punctuation: 、。〃〈〉《》「」『』【】〔〕〖〗〘〙〚〛〜〝〞〟 and the rest of the block.
    if (c >= 0x3000 && c <= 0x303F)
        return true;
    // Full-width punctuation: ！＂＃…（）＊＋，－．／ ：；＜＝＞？＠ ［＼］＾＿｀ ｛｜｝～ and the
    // full-width and half-width brackets after them; full-width letters and digits do not end a link.
    if (c >= 0xFF01 && c <= 0xFF65) {
        const bool letterOrDigit = (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
        return !letterOrDigit;
    }
    // Chinese quotation marks, the ellipsis and the em dash used in running Chinese text.
    return c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D || c == 0x2026 || c == 0x2014 || c == 0x00B7;
}

QList<TextPiece> splitTextLinks(const QString& text)
{
    QList<TextPiece> pieces;
    const auto addPlain = [&pieces](QStringView plain) {
        if (plain.isEmpty())
            return;
        if (!pieces.isEmpty() && !pieces.last().isLink)
            pieces.last().text += plain;
        else
            pieces.append({plain.toString(), false});
    };
    const QStringView view(text);
    qsizetype plainFrom = 0;
    qsizetype at = 0;
    while (at < view.size()) {
        qsizetype schemeLength = 0;
        if ((view[at] == u'h' || view[at] == u'H') && startsLinkAt(view, at, &schemeLength)) {
            const qsizetype end = linkEnd(view, at, schemeLength);
            // A scheme with nothing after it is plain text.
            if (end > at + schemeLength) {
                addPlain(view.mid(plainFrom, at - plainFrom));
                pieces.append({view.mid(at, end - at).toString(), true});
                plainFrom = at = end;
                continue;
            }
        }
        ++at;
    }
    addPlain(view.mid(plainFrom));
    return pieces;
}

QString firstTextLink(const QString& text)
{
    for (const TextPiece& piece : splitTextLinks(text))
        if (piece.isLink)
            return piece.text;
    return {};
}

} // namespace korvel
