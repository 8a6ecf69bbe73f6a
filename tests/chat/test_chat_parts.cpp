// The chat page's parts on their own: the background's layers, the bubble's look and
// control bar, the composer's areas, and the small text rules (gradient, quote preview).

#include "support/chat_state_fixture.h"

#include "screens/chat/chat_background.h"
#include "services/api_client.h"
#include "services/image_loader.h"
#include "support/fake_service.h"
#include "widgets/images.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_glyph_button.h"
#include "screens/chat/chat_screen.h"
#include "message_views/markdown_message.h"
#include "screens/chat/message_bubble.h"
#include "message_views/streaming_text_reveal.h"
#include "theme/app_theme.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyleHints>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <QtTest>

using namespace korvel;

// Builds the chat widgets directly from plain settings and message structs, then reads back their
// accessors, geometry, grabbed pixels, sent signals and counters of costly work. Helpers in the
// unnamed namespace make those inputs and send raw mouse and wheel events. Table tests take rows
// from the slot of the same name ending in `_data`; the metatype declared here lets an overlay
// value travel in such a row. Some tests swap application-wide state, such as the shared image
// loader or the reveal's timer factory, and have to put it back because later tests run in the
// same process.
Q_DECLARE_METATYPE(ChatBackground::Overlay)

namespace {

// A small valid PNG as base64.
QString pngBase64()
{
    QImage image(4, 4, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it is filled before it is encoded.
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file suffix from which Qt could infer it.
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// Sets the background fields only and leaves the rest of the settings at their defaults. Arguments
// left out become empty strings, so a row names just the sources it wants present.
ConversationSettings conversation(const QString& mode, const QString& color = {}, const QString& url = {},
                                  const QString& base64 = {})
{
    ConversationSettings settings;
    settings.backgroundMode = mode;
    settings.backgroundColor = color;
    settings.backgroundImageUrl = url;
    settings.backgroundImageBase64 = base64;
    return settings;
}

// The mode and colour say what the device background looks like; `showInChat` says separately
// whether a chat may use it. A device colour can therefore be set and still stay out of the chat.
LocalBackgroundSettings device(const QString& mode, const QString& color, bool showInChat)
{
    LocalBackgroundSettings settings;
    settings.mode = mode;
    settings.color = color;
    settings.showInChat = showInChat;
    return settings;
}

// Puts the same text in the message and in the bubble's own field, and derives `isUser` from the
// role so that the two cannot disagree. The id is the same for each bubble made here, which suits
// tests that hold one message at a time.
BubbleData bubbleData(const QString& role, const QString& text)
{
    BubbleData data;
    data.message.id = QStringLiteral("x");
    data.message.role = role;
    data.message.rawContent = text;
    data.text = text;
    data.isUser = role == u"user";
    return data;
}

// Bands of black and white `band` px wide across the width, as base64 PNG.
QString stripesBase64(QSize size, int band)
{
    QImage image(size, QImage::Format_ARGB32);
    for (int x = 0; x < size.width(); ++x) {
        // Integer division numbers the bands from 0, and even ones are white. With a band of 16, x
        // = 0 to 15 is white, 16 to 31 black and 32 to 47 white again. `band` must not be 0.
        const QColor color = (x / band) % 2 ? Qt::black : Qt::white;
        for (int y = 0; y < size.height(); ++y)
            image.setPixelColor(x, y, color);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// The spread of grey levels along a row of the image, from x0 to x1.
int greySpread(const QImage& image, int y, int x0, int x1)
{
    // The extremes start reversed so that the first pixel sets both. Both ends of the range are
    // included: a flat row gives 0, and a row holding pure black and pure white gives 255.
    int low = 255;
    int high = 0;
    for (int x = x0; x <= x1; ++x) {
        const int grey = qGray(image.pixel(x, y));
        low = std::min(low, grey);
        high = std::max(high, grey);
    }
    return high - low;
}

// The mean x of the pixels that differ from the top-left one (the glyph's ink).
double inkCentreX(const QImage& image)
{
    // The corner pixel stands for the background and is compared exactly, so the glyph must not
    // reach the corner and the background must be one flat colour.
    const QRgb background = image.pixel(0, 0);
    double sum = 0;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background) {
                sum += x;
                ++count;
            }
        }
    }
    // Returns -1 for an image without ink, a value no real mean can have. Ink spread evenly over
    // columns 10 to 12 gives 11.
    return count ? sum / count : -1;
}

// A mouse event at a point of the screen (where a real pointer stays while widgets move).
void sendMouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButtons buttons)
{
    // The local position is worked out anew for each event, so a widget that scrolled between two
    // events sees the same screen point at a new local one. A move names no button as its cause,
    // while `buttons` holds what is still down: the left button in a drag, none on release.
    QMouseEvent event(type, QPointF(target->mapFromGlobal(global)), QPointF(global),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// Sends one wheel turn at the widget's centre and returns whether it was accepted. That is how a
// test tells a turn that was used from one left for the surrounding list. An angle of 120 is one
// notch of an ordinary wheel.
bool wheel(QWidget* target, QPoint angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, QPointF(target->mapToGlobal(at.toPoint())), QPoint(), angle, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    // Cleared first, so that a true result can only come from a handler that accepted the turn.
    event.ignore();
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted();
}

} // namespace

// Qt Test calls the private slots in the order they are declared, after `initTestCase`, and calls
// a table test once per row. Widgets live on the stack of each call, so no row sees a widget of
// the row before.
class TestChatParts : public QObject {
    Q_OBJECT
private slots:
    // Runs before any widget exists. The accent colour checked on the suggestion button is
    // compared with this same theme.
    void initTestCase() { AppTheme::setApplicationTheme(AppTheme::pink()); }

    void theBackgroundStacksItsSources_data()
    {
        // Each row streams its values in the order of these columns, and the types must match them
        // exactly. Plain literals in the rows fit the text columns because Qt Test turns them into
        // QString.
        QTest::addColumn<ConversationSettings>("own");
        QTest::addColumn<bool>("withUser");
        QTest::addColumn<QString>("userMode");
        QTest::addColumn<LocalBackgroundSettings>("local");
        QTest::addColumn<ChatBackground::Overlay>("overlay");
        QTest::addColumn<QString>("shownLocalMode");
        QTest::addColumn<int>("decodes");

        // The two device backgrounds differ only in the last flag, so a row that changes result
        // between them shows the effect of that flag alone.
        const LocalBackgroundSettings shownDevice = device(QStringLiteral("color"), QStringLiteral("#112233"), true);
        const LocalBackgroundSettings hiddenDevice = device(QStringLiteral("color"), QStringLiteral("#112233"), false);
        QTest::newRow("default, no user settings: the device background")
            << conversation("default") << false << "" << shownDevice << ChatBackground::Overlay::none << "color" << 0;
        QTest::newRow("device not shown in chats: the gradient")
            << conversation("default") << false << "" << hiddenDevice << ChatBackground::Overlay::none << "default" << 0;
        QTest::newRow("device shown but default: the gradient")
            << conversation("default") << false << "" << device("default", "", true) << ChatBackground::Overlay::none
            << "default" << 0;
        // The overlay and the bottom layer are reported separately: the device's colour mode is
        // still expected underneath, although the conversation's colour lies over it.
        QTest::newRow("own colour covers the device")
            << conversation("color", "#AABBCC") << false << "" << shownDevice << ChatBackground::Overlay::color << "color"
            << 0;
        // Five digits form no valid colour here, so the overlay is dropped and the device
        // background stays visible instead of some fallback colour.
        QTest::newRow("five hex digits: no overlay")
            << conversation("color", "#ABCDE") << false << "" << shownDevice << ChatBackground::Overlay::none << "color"
            << 0;
        // Both picture sources are filled in. The count of 0 shows that the base64 text is not
        // even tried when an address is present.
        QTest::newRow("address wins over base64, nothing decoded")
            << conversation("custom_image", "", "https://img.example/bg.png", pngBase64()) << false << ""
            << shownDevice << ChatBackground::Overlay::networkImage << "color" << 0;
        QTest::newRow("base64 picture") << conversation("custom_image", "", "", pngBase64()) << false << ""
                                        << shownDevice << ChatBackground::Overlay::bytesImage << "color" << 1;
        // A failed attempt counts as a decode too, hence 1 with no overlay to show for it.
        QTest::newRow("invalid base64: no overlay")
            << conversation("custom_image", "", "", "###not base64###") << false << "" << shownDevice
            << ChatBackground::Overlay::none << "color" << 1;
        // The character built by the test has a name but no cover address, so this mode has
        // nothing to draw and the device colour shows.
        QTest::newRow("cover without a cover: no overlay")
            << conversation("cover") << false << "" << shownDevice << ChatBackground::Overlay::none << "color" << 0;
        // With the conversation at its default mode, the account's own mode decides the overlay.
        // The test body supplies the account's colour, #010203.
        QTest::newRow("the account's cloud background under a default conversation")
            << conversation("default") << true << "color" << shownDevice << ChatBackground::Overlay::color << "color"
            << 0;
        QTest::newRow("an unknown mode: no overlay")
            << conversation("sparkles") << false << "" << shownDevice << ChatBackground::Overlay::none << "color" << 0;
    }

    void theBackgroundStacksItsSources()
    {
        QFETCH(ConversationSettings, own);
        QFETCH(bool, withUser);
        QFETCH(QString, userMode);
        QFETCH(LocalBackgroundSettings, local);
        QFETCH(ChatBackground::Overlay, overlay);
        QFETCH(QString, shownLocalMode);
        QFETCH(int, decodes);
        // An empty optional means there are no account settings at all, which differs from
        // settings that hold default values.
        std::optional<UserSettings> user;
        if (withUser) {
            user = UserSettings();
            user->backgroundMode = userMode;
            // Unlike the conversation's #AABBCC, so the colour check at the end can tell which of
            // the two sources was used.
            user->backgroundColor = QStringLiteral("#010203");
        }
        Character character;
        character.name = QStringLiteral("露娜");
        ChatBackground background(character, own, user, local);
        background.resize(300, 500);
        QCOMPARE(background.overlay(), overlay);
        // The bottom layer is read after the choice has been made: a device background that is not
        // shown in chats comes back as mode "default", not as the mode it was given.
        QCOMPARE(background.shownLocalBackground().mode, shownLocalMode);
        QCOMPARE(background.decodeCount(), decodes);
        if (overlay == ChatBackground::Overlay::color)
            QCOMPARE(background.overlayColor(), withUser ? QColor(1, 2, 3) : QColor(0xAA, 0xBB, 0xCC));
    }

    void aRelativeImageAddressIsResolvedAndColoursChangeWithoutDecoding()
    {
        Character character;
        ChatBackground background(character, conversation("custom_image", "", "/media/bg.png"), std::nullopt,
                                  LocalBackgroundSettings::defaultValue());
        QCOMPARE(background.overlay(), ChatBackground::Overlay::networkImage);
        // Only the end is compared, because the origin put in front depends on how the service
        // address is configured.
        QVERIFY(background.overlayImageAddress().endsWith(QStringLiteral("/media/bg.png")));

        ChatBackground decoded(character, conversation("custom_image", "", "", pngBase64()), std::nullopt,
                               LocalBackgroundSettings::defaultValue());
        QCOMPARE(decoded.decodeCount(), 1);
        // The picture's base64 is unchanged and only the colour differs, so `setInputs` has to
        // keep the decoded picture: the count must still be 1 afterwards.
        ConversationSettings recoloured = conversation("custom_image", "#123456", "", pngBase64());
        decoded.setInputs(character, recoloured, std::nullopt, LocalBackgroundSettings::defaultValue());
        QCOMPARE(decoded.decodeCount(), 1);
        // The base64 text is still present, but the mode now asks for a colour. The mode chooses
        // the overlay, not whichever fields happen to be filled.
        decoded.setInputs(character, conversation("color", "#123456", "", pngBase64()), std::nullopt,
                          LocalBackgroundSettings::defaultValue());
        QCOMPARE(decoded.overlay(), ChatBackground::Overlay::color);
        QCOMPARE(decoded.overlayColor(), QColor(0x12, 0x34, 0x56));
    }

    void coverGradients_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<QRgb>>("colors");
        // With no texts the gradient still has two ends, the default pair of light colours.
        QTest::newRow("none") << QStringList{} << QList<QRgb>{0xFFF0F4FA, 0xFFE4EAF4};
        // One text is too few for two ends. Its colour is not mixed with a default: both defaults
        // are used.
        QTest::newRow("one") << QStringList{"#123456"} << QList<QRgb>{0xFFF0F4FA, 0xFFE4EAF4};
        QTest::newRow("with and without #") << QStringList{"#123456", "123456"} << QList<QRgb>{0xFF123456, 0xFF123456};
        // Eight digits are read with the alpha first: 80ABCDEF is AB, CD, EF at alpha 0x80. The
        // second text shows that a fully transparent colour is kept and not taken for a missing
        // one.
        QTest::newRow("eight digits keep their alpha") << QStringList{"80ABCDEF", "#00000000"}
                                                       << QList<QRgb>{0x80ABCDEF, 0x00000000};
        // A bad text is replaced only at its own place: the first end falls back to its default
        // while the second stays white.
        QTest::newRow("not hexadecimal does not break") << QStringList{"zz", "#FFFFFF"}
                                                        << QList<QRgb>{0xFFF0F4FA, 0xFFFFFFFF};
    }

    void coverGradients()
    {
        QFETCH(QStringList, texts);
        QFETCH(QList<QRgb>, colors);
        QList<QRgb> got;
        // `rgba()` keeps the alpha in the compared number; `rgb()` would report each colour as
        // opaque and fail the eight-digit row.
        for (const QColor& color : ChatScreen::buildGradient(texts))
            got.append(color.rgba());
        QCOMPARE(got, colors);
    }

    void quotePreviews_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("preview");
        // The dots come on top of the limit: 80 characters are kept and three dots added, so this
        // preview is 83 long. The next row fixes the boundary, where exactly 80 characters stay as
        // they are.
        QTest::newRow("81 characters") << QString(81, u'字') << QString(80, u'字') + QStringLiteral("...");
        QTest::newRow("exactly 80") << QString(80, u'a') << QString(80, u'a');
        // Whitespace at the ends goes, and each inner run becomes one space, whether it is made of
        // line breaks, tabs or blanks.
        QTest::newRow("line breaks and runs of space") << QStringLiteral("  一\n\n二 \t 三  ") << QStringLiteral("一 二 三");
    }

    void quotePreviews()
    {
        QFETCH(QString, text);
        QFETCH(QString, preview);
        QCOMPARE(quotePreview(text), preview);
    }

    void bubbleCorners_data()
    {
        QTest::addColumn<bool>("isUser");
        QTest::addColumn<bool>("avatars");
        QTest::addColumn<double>("bottomRight");
        QTest::addColumn<double>("bottomLeft");
        // The small radius of 10 marks the bottom corner on the speaker's side, right for the user
        // and left for the assistant. With avatars shown, both bottom corners keep 24.
        QTest::newRow("user without avatars") << true << false << 10.0 << 24.0;
        QTest::newRow("assistant without avatars") << false << false << 24.0 << 10.0;
        QTest::newRow("user with avatars") << true << true << 24.0 << 24.0;
        QTest::newRow("assistant with avatars") << false << true << 24.0 << 24.0;
    }

    void bubbleCorners()
    {
        QFETCH(bool, isUser);
        QFETCH(bool, avatars);
        QFETCH(double, bottomRight);
        QFETCH(double, bottomLeft);
        MessageBubble bubble;
        BubbleData data = bubbleData(isUser ? QStringLiteral("user") : QStringLiteral("assistant"), QStringLiteral("你好"));
        data.showAvatar = avatars;
        bubble.setData(data);
        // The edges below are counted from this width. A user bubble without an avatar ends at
        // 599, the last pixel column; with one, the avatar's size and a gap of 8 are taken off as
        // well.
        bubble.resize(600, bubble.heightForWidth(600));
        // The order is that of the array's use below: index 2 is the bottom right corner and index
        // 3 the bottom left.
        const auto radii = bubble.cornerRadii();
        QCOMPARE(radii[2], bottomRight);
        QCOMPARE(radii[3], bottomLeft);
        // The bubble sits on the speaker's side.
        if (isUser)
            QCOMPARE(bubble.boxRect().right(), avatars ? 600 - 1 - BubbleMetrics::avatarSize(16) - 8 : 599);
        else
            QCOMPARE(bubble.boxRect().left(), avatars ? BubbleMetrics::avatarSize(16) + 8 : 0);
    }

    void theControlBarFollowsTheMessage_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("ephemeral");
        QTest::addColumn<bool>("context");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("disabled");
        // The tooltips identify the buttons. In this order they mean regenerate, revoke this
        // round, delete this message, edit and regenerate, copy, quote and create a memory.
        QTest::newRow("assistant reply")
            << "assistant" << false << false
            << QStringList{"重新生成", "撤回这一轮", "删除当前消息", "编辑后重新生成", "复制", "引用", "生成记忆"}
            << QStringList{};
        // The three actions that would run the round again or take it back are disabled, while
        // deleting, copying, quoting and making a memory stay available.
        QTest::newRow("reply to the hidden prompt")
            << "assistant" << true << false << QStringList{"删除当前消息", "复制", "引用", "生成记忆"}
            << QStringList{"重新生成", "撤回这一轮", "编辑后重新生成"};
        // The memory button is left out of both lists because it must not exist here, which is
        // stricter than being disabled. The test body checks its absence by role.
        QTest::newRow("user message has no memory button")
            << "user" << false << false << QStringList{"重新生成", "撤回这一轮", "删除当前消息", "编辑后重新生成", "复制", "引用"}
            << QStringList{};
        QTest::newRow("preset: copy only") << "assistant" << false << true << QStringList{"复制"}
                                           << QStringList{"重新生成", "撤回这一轮", "删除当前消息", "编辑后重新生成", "引用", "生成记忆"};
    }

    void theControlBarFollowsTheMessage()
    {
        QFETCH(QString, role);
        QFETCH(bool, ephemeral);
        QFETCH(bool, context);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, disabled);
        MessageBubble bubble;
        BubbleData data = bubbleData(role, QStringLiteral("内容"));
        data.message.ephemeralPrompt = ephemeral;
        data.modelName = QStringLiteral("Model X");
        data.isContext = context;
        // Marks the message as the active one, so that the bubble has a control bar to examine.
        // The streaming bubble in the avatar test, which is not active, must have none.
        data.isActive = true;
        bubble.setData(data);
        MessageControlsBar* bar = bubble.controlsBar();
        QVERIFY(bar);
        for (const QString& tooltip : enabled) {
            QVERIFY2(bar->button(tooltip), qPrintable(tooltip));
            QVERIFY2(bar->button(tooltip)->isEnabled(), qPrintable(tooltip));
        }
        for (const QString& tooltip : disabled) {
            // A disabled action must still have its button. This check also ends the test before
            // the next line could use a null pointer.
            QVERIFY2(bar->button(tooltip), qPrintable(tooltip));
            QVERIFY2(!bar->button(tooltip)->isEnabled(), qPrintable(tooltip));
        }
        QCOMPARE(bool(bar->button(QStringLiteral("生成记忆"))), role != u"user");
        // The model name is set for user rows as well, so an empty text there shows that the bar
        // withholds it and not that it was never given.
        QCOMPARE(bar->modelText(), role == u"user" ? QString() : QStringLiteral("Model X"));
        // The tooltip means "previous page". The message carries no alternative pages, so there is
        // nothing to turn.
        QVERIFY(!bar->button(QStringLiteral("上一页")));
    }

    void avatarsFallBackToALetterOrAGlyph()
    {
        MessageBubble bubble;
        BubbleData data = bubbleData(QStringLiteral("assistant"), QStringLiteral("嗨"));
        data.showAvatar = true;
        data.modelName = QStringLiteral("Claude");
        bubble.setData(data);
        QCOMPARE(bubble.avatar()->fallbackText(), QStringLiteral("C"));
        data.modelName.reset();
        // The same bubble receives the changed data, so this also checks that an existing avatar
        // is updated. Without a model name the letter becomes A.
        bubble.setData(data);
        QCOMPARE(bubble.avatar()->fallbackText(), QStringLiteral("A"));
        // Streaming with a tag is drawn directly; without one it is revealed.
        QVERIFY(shouldBypassStreamingReveal(QStringLiteral("<div>卡片</div>"), true));
        // A tag alone is not enough while the flag is false, and in the next line a bare less-than
        // sign does not pass for a tag even when the flag is true.
        QVERIFY(!shouldBypassStreamingReveal(QStringLiteral("<div>卡片</div>"), false));
        QVERIFY(!shouldBypassStreamingReveal(QStringLiteral("a < b"), true));
        // Streaming is recorded both on the message and on the bubble's data, and the two are set
        // together so that they agree.
        data.message.isStreaming = true;
        data.isStreaming = true;
        data.text = QStringLiteral("正在输入…");
        bubble.setData(data);
        QVERIFY(bubble.reveal());
        QVERIFY(!bubble.controlsBar()); // the pager hides while streaming and nothing is active
    }

    void theComposerAreasFollowTheSwitches_data()
    {
        QTest::addColumn<bool>("compact");
        QTest::addColumn<bool>("suggestions");
        QTest::addColumn<bool>("novel");
        QTest::addColumn<bool>("quickInput");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("leadingWidth"); // 0: hidden
        QTest::addColumn<int>("trailingWidth");
        // A width of 0 stands for a hidden area. With all switches off, the trailing area appears
        // only once there is text to send, 36 px wide in the next row.
        QTest::newRow("everything off, no text") << false << false << false << false << "" << 0 << 0;
        QTest::newRow("everything off, text") << false << false << false << false << "a" << 0 << 36;
        QTest::newRow("wide, all on, text") << false << true << true << true << "a" << 74 << 76;
        // Two spaces trim to nothing, so the send button stays hidden although the editor is not
        // empty. The trailing area is still shown, because quick input is on.
        QTest::newRow("compact, suggestions only, spaces") << true << true << false << true << "  " << 46 << 44;
    }

    void theComposerAreasFollowTheSwitches()
    {
        QFETCH(bool, compact);
        QFETCH(bool, suggestions);
        QFETCH(bool, novel);
        QFETCH(bool, quickInput);
        QFETCH(QString, text);
        QFETCH(int, leadingWidth);
        QFETCH(int, trailingWidth);
        ChatComposer composer;
        ChatComposer::Inputs inputs;
        inputs.compact = compact;
        inputs.suggestionsOn = suggestions;
        inputs.novelModeOn = novel;
        inputs.quickInputOn = quickInput;
        composer.setInputs(inputs);
        composer.setText(text);
        // The composer is never shown here, so `isVisible()` would be false for all its children.
        // `isVisibleTo` asks whether the area would show if the composer did.
        QCOMPARE(composer.leadingArea()->isVisibleTo(&composer), leadingWidth > 0);
        if (leadingWidth > 0)
            QCOMPARE(composer.leadingArea()->width(), leadingWidth);
        QCOMPARE(composer.trailingArea()->isVisibleTo(&composer), trailingWidth > 0);
        if (trailingWidth > 0)
            QCOMPARE(composer.trailingArea()->width(), trailingWidth);
        QCOMPARE(composer.sendButton()->isVisibleTo(&composer), !text.trimmed().isEmpty());
        QCOMPARE(composer.novelModeButton()->isVisibleTo(&composer), novel);
    }

    void theSuggestionButtonWaitsWhileLoadingAndInSelection()
    {
        ChatComposer composer;
        ChatComposer::Inputs inputs;
        inputs.suggestionsLoading = true;
        composer.setInputs(inputs);
        // Spinner and button take turns in the same role: while suggestions load, the spinner must
        // be up and the button away.
        QVERIFY(composer.suggestionSpinner()->isVisibleTo(&composer));
        QVERIFY(!composer.suggestionButton()->isVisibleTo(&composer));
        // The same struct is passed again with two fields changed, so loading ends and selection
        // begins in a single update.
        inputs.suggestionsLoading = false;
        inputs.selectionMode = true;
        composer.setInputs(inputs);
        QVERIFY(!composer.suggestionButton()->isEnabled());
        // In selection mode the glyph keeps the accent colour.
        QCOMPARE(composer.suggestionButton()->shownColor(), AppTheme::pink().palette.accent);
        QVERIFY(!composer.editor()->isEnabled());
    }

    // The suggestion trigger's glyph comes back by fading and growing from its centre:
    // early in the 180 ms switch its ink is narrower than at rest, and it ends at rest.
    void theSuggestionSwitchFadesAndScales()
    {
        ChatComposer composer;
        composer.resize(600, 120);
        composer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&composer));
        ChatComposer::Inputs inputs;
        inputs.suggestionsOn = true;
        inputs.suggestionsLoading = true;
        composer.setInputs(inputs);
        inputs.suggestionsLoading = false;
        // The switch starts when loading ends, so loading has to be set first and then cleared.
        // Setting only the final state would give no change to animate.
        composer.setInputs(inputs);
        QVariantAnimation* animation = composer.suggestionSwitchAnimation();
        QVERIFY(animation);
        QCOMPARE(animation->duration(), 180);
        // Paused, so that `setCurrentTime` alone decides how far the switch has come and a slow
        // machine cannot move it on between two grabs.
        animation->pause();
        // The width of what the glyph button paints over its own background.
        const auto inkWidth = [&] {
            GlyphButton* button = composer.suggestionButton();
            // Grabbed through the parent area and cropped to the button, so the image holds the
            // button as it appears there, with the area behind it. Its corner pixel serves as the
            // background colour.
            const QImage image = composer.leadingArea()->grab(button->geometry()).toImage();
            const QColor background = image.pixelColor(0, 0);
            int left = image.width();
            int right = -1;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // The channel differences are added up and must exceed 24, which leaves out
                    // very faint ink. Differences of 10, 8 and 6 make exactly 24 and do not count.
                    if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                            + std::abs(c.blue() - background.blue()) > 24) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
                }
            }
            // Without any ink this gives a negative number, the image width with a minus sign,
            // which the checks for a positive width below catch.
            return right - left + 1;
        };
        // 25 of 180 ms is about 14 % of the way, early enough for the glyph to be clearly smaller
        // yet already visible.
        animation->setCurrentTime(25);
        const int early = inkWidth();
        animation->setCurrentTime(180);
        // The graphics effect used by the switch must be gone at the end. It is waited for, so the
        // event loop may run before the resting glyph is measured.
        QTRY_VERIFY(!composer.suggestionButton()->graphicsEffect());
        const int rest = inkWidth();
        QVERIFY2(rest > 8, qPrintable(QString::number(rest)));
        // The early ink may be at most four fifths of the resting width: if the glyph rests at 20
        // px, it may be at most 16 px here. The check before this one makes sure there was real
        // ink to compare with.
        QVERIFY2(early > 0 && early <= rest * 0.8, qPrintable(u"%1 of %2"_qs.arg(early).arg(rest)));
    }

    void theQuickInputTable()
    {
        const QList<QuickInputOption>& options = quickInputOptions();
        QCOMPARE(options.size(), 12);
        int caretTemplates = 0;
        for (qsizetype i = 0; i < options.size(); ++i) {
            // The table's order carries meaning: the options at index 0 to 4 are not sent at once,
            // and those from 5 to 11 are. Inserting one in the middle breaks this check.
            QCOMPARE(options.at(i).sendImmediately, i >= 5);
            // Counts the templates that contain a bar character. The expected five equals the
            // number of options that are not sent at once, though the count does not tie them to
            // particular indices.
            caretTemplates += options.at(i).templateText.contains(u'|') ? 1 : 0;
        }
        QCOMPARE(caretTemplates, 5);
        QCOMPARE(options.at(0).label, QStringLiteral("（ ）"));
        QCOMPARE(options.at(9).templateText, QStringLiteral("（时间流逝——）"));
        // The heart is the single code unit U+2764 with no variation selector after it; an added
        // selector would make the comparison fail.
        QCOMPARE(options.at(11).templateText, QString(QChar(0x2764)));
        QuickInputGrid grid(false);
        QCOMPARE(grid.optionButtons().size(), 12);
        // Numbers 1-6 stand in the left column, 7-12 in the right one.
        grid.resize(400, grid.sizeHint().height());
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        // Indices are one less than the shown numbers: index 5 is number 6, at the foot of the
        // left column, and index 6 is number 7, level with number 1. The grid therefore fills
        // column by column.
        QCOMPARE(grid.optionButtons().at(5)->x(), grid.optionButtons().at(0)->x());
        QVERIFY(grid.optionButtons().at(6)->x() > grid.optionButtons().at(0)->x());
        QCOMPARE(grid.optionButtons().at(6)->y(), grid.optionButtons().at(0)->y());
    }

    void theSendButtonSlidesInEachTimeItComesBack()
    {
        ChatComposer composer;
        composer.resize(600, 90);
        composer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&composer));
        GlyphButton* send = composer.sendButton();
        QSignalSpy sent(&composer, &ChatComposer::sendRequested);
        // The second round proves that the slide starts again from the beginning after the button
        // has been hidden, not only the first time it appears.
        for (int round = 0; round < 2; ++round) {
            composer.setText(round == 0 ? QStringLiteral("你好") : QStringLiteral("再说一次"));
            // Held by a guarded pointer, so it turns null if the composer deletes the animation
            // once it has finished.
            QPointer<QVariantAnimation> slide = composer.sendSlideAnimation();
            QVERIFY(slide);
            QCOMPARE(slide->objectName(), QStringLiteral("composer-send-animated"));
            QCOMPARE(slide->duration(), 220);
            QCOMPARE(slide->easingCurve().type(), QEasingCurve::OutCubic);
            QVERIFY(send->isVisible());
            // It starts 35 % of its size to the left at opacity 0.8425.
            QCOMPARE(send->slide(), -0.35);
            QVERIFY(qFuzzyCompare(send->slideOpacity(), 0.8425));
            const double startInk = inkCentreX(send->grab().toImage());
            slide->setCurrentTime(110); // half way along an ease-out cubic: 7/8 of the way
            // An ease-out cubic at half time has covered 1 - 0.5³ = 0.875 of the way, so an eighth
            // of the starting offset is left: -0.35 / 8 = -0.04375.
            QVERIFY(qFuzzyCompare(send->slide(), -0.35 / 8));
            slide->setCurrentTime(220);
            QCOMPARE(slide->state(), QAbstractAnimation::Stopped);
            QCOMPARE(send->slide(), 0.0);
            QCOMPARE(send->slideOpacity(), 1.0);
            const double restInk = inkCentreX(send->grab().toImage());
            // The slide must show in the painted pixels, not only in the stored offset. On a
            // button 36 px wide, 35 % is 12.6 px, and the check asks for more than 9.
            QVERIFY2(restInk - startInk > 0.25 * send->width(), qPrintable(QStringLiteral("%1 -> %2").arg(startInk).arg(restInk)));
            // At rest in the trailing area, and it sends.
            QVERIFY(composer.trailingArea()->rect().contains(send->geometry()));
            QTest::mouseClick(send, Qt::LeftButton);
            // Nothing here clears the text after a send, so the button stays up for the next step
            // and each round adds exactly one signal.
            QCOMPARE(sent.size(), round + 1);
            // More text while it is shown does not slide it again.
            QVariantAnimation* finished = slide.data();
            composer.setText(composer.text() + QStringLiteral("呀"));
            // Either the finished animation is gone or it is still the same one. A different
            // pointer would mean that typing started a new slide.
            QVERIFY(!composer.sendSlideAnimation() || composer.sendSlideAnimation() == finished);
            QCOMPARE(send->slide(), 0.0);
            // Clearing the text hides the button, which gives the next round a fresh appearance to
            // check.
            composer.setText({});
            QVERIFY(!send->isVisible());
        }
    }

    // The send button hides after a send and the quick-input button takes its place under
    // the pointer: the second click of a double click sends nothing more and opens nothing.
    void aDoubleClickOnSendSendsOnce()
    {
        QStyleHints* hints = QGuiApplication::styleHints();
        const int interval = hints->mouseDoubleClickInterval();
        // A short interval keeps the wait at the end of the test brief. The hint belongs to the
        // whole application, so the old value is kept and set again on the last line.
        hints->setMouseDoubleClickInterval(150);
        ChatComposer composer;
        ChatComposer::Inputs inputs;
        inputs.quickInputOn = true;
        composer.setInputs(inputs);
        composer.resize(600, 90);
        composer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&composer));
        QSignalSpy sent(&composer, &ChatComposer::sendRequested);
        QSignalSpy opened(&composer, &ChatComposer::quickInputRequested);
        // Empties the text as soon as a send is requested. This makes the send button hide while
        // the pointer is still over it, which is the situation under test.
        connect(&composer, &ChatComposer::sendRequested, &composer, [&composer] { composer.setText({}); });
        GlyphButton* send = composer.sendButton();
        GlyphButton* quick = composer.quickInputButton();
        // Clicks go to the window and not to a button, so Qt delivers each one to whichever widget
        // lies under the point at that moment, as with a real pointer.
        QWindow* window = composer.windowHandle();
        const auto under = [&composer](QWidget* button, QPoint at) {
            return button->isVisible() && button->rect().contains(button->mapFrom(&composer, at));
        };

        // Two clicks a moment apart, the layout settling between them.
        composer.setText(QStringLiteral("你好"));
        // Waits until the layout has put the send button to the right of the quick-input button. A
        // point taken earlier could belong to a position the button is about to leave.
        QTRY_VERIFY(under(send, send->mapTo(&composer, send->rect().center())) && send->x() > quick->x());
        // Fixed from here on: all later clicks land on this same spot, whichever button occupies
        // it.
        const QPoint at = send->mapTo(&composer, send->rect().center());
        QTest::mouseClick(window, Qt::LeftButton, {}, at);
        QCOMPARE(sent.size(), 1);
        // The second click proves something only once the quick-input button has really moved
        // under the point, so that is waited for first.
        QTRY_VERIFY(under(quick, at));
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
        QCOMPARE(opened.size(), 0);

        // A double click as the system reports it (press, release, press as a double click).
        composer.setText(QStringLiteral("再说一次"));
        QTRY_VERIFY(under(send, at));
        QTest::mouseDClick(window, Qt::LeftButton, {}, at);
        QTRY_VERIFY(under(quick, at));
        // One more click straight after the double click must not open the quick inputs either.
        // The total of 2 sends is one from the first part and one from this double click.
        QTest::mouseClick(window, Qt::LeftButton, {}, at);
        QCOMPARE(sent.size(), 2);
        QCOMPARE(opened.size(), 0);

        // Once a double click's time has passed, the button there opens the quick inputs.
        QTest::qWait(200);
        QTest::mouseClick(window, Qt::LeftButton, {}, at);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(sent.size(), 2);
        hints->setMouseDoubleClickInterval(interval);
    }

    void frostedSurfacesShowTheBackgroundBlurred()
    {
        QWidget page;
        page.resize(600, 420);
        // The picture has the same size as the background, so the bands need no scaling and stay
        // 16 px wide.
        const QString stripes = stripesBase64(QSize(600, 420), 16);
        // Created before the composer and the chip, so it lies beneath them: later siblings are
        // stacked on top. The page owns all three.
        auto* background = new ChatBackground(testing::chatCharacter(5), conversation("custom_image", {}, {}, stripes),
                                              std::nullopt, device("default", "", false), &page);
        background->setGeometry(page.rect());
        auto* composer = new ChatComposer(&page);
        composer->setInputs({.quickInputOn = false, .suggestionsOn = false});
        composer->setGeometry(0, 320, 600, 90);
        auto* chip = new DesktopSuggestionChip(QStringLiteral("好"), &page);
        chip->setGeometry(20, 100, 260, 38);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QImage shot = page.grab().toImage();

        // The bare background alternates black and white; under both surfaces it is one grey.
        QVERIFY(greySpread(shot, 60, 200, 264) > 200);
        const int chipY = chip->geometry().center().y();
        // The 81 pixels read cover about five bands. Unblurred stripes would give a spread near
        // 255, so staying under 24 shows that the bands have been smoothed into one tone.
        QVERIFY2(greySpread(shot, chipY, chip->x() + 150, chip->x() + 230) < 24,
                 qPrintable(QString::number(greySpread(shot, chipY, chip->x() + 150, chip->x() + 230))));
        // The field is found by its object name, and its corner is mapped to the page, because the
        // grabbed image uses the page's coordinates.
        const QRect field(composer->findChild<QWidget*>(QStringLiteral("composer-field"))->mapTo(&page, QPoint()),
                          composer->findChild<QWidget*>(QStringLiteral("composer-field"))->size());
        const int fieldY = field.top() + 3;
        QVERIFY2(greySpread(shot, fieldY, field.center().x() - 64, field.center().x() + 64) < 24,
                 qPrintable(QString::number(greySpread(shot, fieldY, field.center().x() - 64, field.center().x() + 64))));
        // Made once per sigma (the field's 18, the chip's 12), again only when the background changes.
        QCOMPARE(background->blurRenderCount(), 2);
        // Repainting the surfaces and grabbing the page again must reuse both blurred pictures, so
        // the count stays at 2.
        composer->repaint();
        chip->repaint();
        page.grab();
        QCOMPARE(background->blurRenderCount(), 2);
        // A new size makes both blurred pictures out of date. Each is made once more, so 2 becomes
        // 4.
        background->resize(600, 400);
        page.grab();
        QCOMPARE(background->blurRenderCount(), 4);
    }

    void theControlBarScrollsSidewaysWhenNarrow()
    {
        MessageBubble bubble;
        BubbleData data = bubbleData(QStringLiteral("assistant"), QStringLiteral("内容"));
        data.isActive = true;
        data.modelName = QStringLiteral("Model X");
        bubble.setData(data);
        bubble.resize(600, bubble.heightForWidth(600));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        MessageControlsBar* bar = bubble.controlsBar();
        QCOMPARE(bar->maxScrollOffset(), 0); // it fits: nothing to scroll
        // With nothing to scroll, the bar must leave even a sideways turn unaccepted, so that an
        // outer view can use it.
        QVERIFY(!wheel(bar, QPoint(-120, 0)));

        bubble.resize(200, bubble.heightForWidth(200));
        // Lets pending layout events run, so that the bar has its narrow width before it is
        // measured.
        QCoreApplication::processEvents();
        QVERIFY(bar->width() < bar->sizeHint().width());
        QVERIFY(bar->maxScrollOffset() > 0);
        // Plain vertical turns stay with the list.
        QVERIFY(!wheel(bar, QPoint(0, -120)));
        QCOMPARE(bar->scrollOffset(), 0);

        // An item counts as shown only when its whole rectangle lies inside the bar; a button cut
        // off at the edge still needs scrolling.
        const auto shown = [bar](QWidget* item) {
            return bar->rect().contains(QRect(item->mapTo(bar, QPoint()), item->size()));
        };
        using Spy = std::shared_ptr<QSignalSpy>;
        // Pairs each tooltip with the bubble signal its button must send. The spies sit behind
        // shared pointers because a QSignalSpy is a QObject and cannot be copied into a list.
        const QList<std::pair<QString, Spy>> actions = {
            {QStringLiteral("重新生成"), std::make_shared<QSignalSpy>(&bubble, &MessageBubble::regenerate)},
            {QStringLiteral("撤回这一轮"), std::make_shared<QSignalSpy>(&bubble, &MessageBubble::revoke)},
            {QStringLiteral("删除当前消息"), std::make_shared<QSignalSpy>(&bubble, &MessageBubble::deleteRequested)},
            {QStringLiteral("编辑后重新生成"), std::make_shared<QSignalSpy>(&bubble, &MessageBubble::edit)},
            {QStringLiteral("复制"), std::make_shared<QSignalSpy>(&bubble, &MessageBubble::copy)},
            {QStringLiteral("引用"), std::make_shared<QSignalSpy>(&bubble, &MessageBubble::quote)},
            {QStringLiteral("生成记忆"), std::make_shared<QSignalSpy>(&bubble, &MessageBubble::createMemory)},
        };
        // Every action can be brought into view, right to left and back, and pressed there.
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < actions.size(); ++k) {
                // The first pass goes through the list from its last entry to its first, the
                // second from first to last, so the buttons are reached from both directions.
                const auto& [tooltip, spy] = actions.at(pass == 0 ? actions.size() - 1 - k : k);
                GlyphButton* button = bar->button(tooltip);
                QVERIFY2(button, qPrintable(tooltip));
                // A button whose left edge is beyond the bar's start is approached by scrolling
                // right; one at or before the start by scrolling left. The loop that follows stops
                // after 40 turns, so a button that never comes into view fails the check instead
                // of hanging the test.
                const bool right = button->mapTo(bar, QPoint()).x() > 0;
                // Shift with the wheel on the way right, a sideways wheel on the way back.
                for (int i = 0; i < 40 && !shown(button); ++i)
                    QVERIFY(right ? wheel(bar, QPoint(0, -120), Qt::ShiftModifier) : wheel(bar, QPoint(120, 0)));
                QVERIFY2(shown(button), qPrintable(tooltip));
                QTest::mouseClick(button, Qt::LeftButton);
                // Each pass presses each button once, so a spy holds 1 signal after the first pass
                // and 2 after the second.
                QCOMPARE(spy->size(), pass + 1);
            }
        }
        // The model name at the far end is reachable too.
        bar->scrollTo(bar->maxScrollOffset());
        QVERIFY(shown(bar->findChild<QLabel*>(QStringLiteral("model-name"))));

        // A drag that starts on a button scrolls the row and does not press the button.
        bar->scrollTo(0);
        GlyphButton* first = bar->button(QStringLiteral("重新生成"));
        // Taken in screen coordinates once the row is back at its start. The button moves with the
        // row during the drag, while the pointer's path has to stay independent of it.
        const QPoint centre = first->mapToGlobal(first->rect().center());
        sendMouse(first, QEvent::MouseButtonPress, centre, Qt::LeftButton);
        sendMouse(first, QEvent::MouseMove, centre - QPoint(30, 0), Qt::LeftButton);
        sendMouse(first, QEvent::MouseMove, centre - QPoint(70, 0), Qt::LeftButton);
        sendMouse(first, QEvent::MouseButtonRelease, centre - QPoint(70, 0), Qt::NoButton);
        // The row follows the pointer's whole distance from the press, 70 px, unless the scroll
        // range ends sooner.
        QCOMPARE(bar->scrollOffset(), std::min(70, bar->maxScrollOffset()));
        // Still the 2 presses of the two passes: releasing after a drag must not count as a click.
        QCOMPARE(actions.first().second->size(), 2);
    }

    void aStreamingReplyGrowsInItsOneView()
    {
        // The reveal's ticks, fired by hand.
        struct Ticks {
            // Shared by the timer, which the reveal owns, and the test, which has to fire the
            // ticks from outside.
            std::function<void()> tick;
            bool active = false;
        };
        struct Timer final : RevealTimer {
            explicit Timer(std::shared_ptr<Ticks> ticks) : ticks(std::move(ticks)) {}
            // The requested interval is ignored: a tick happens only when the test calls the
            // stored function, so the outcome does not depend on the clock.
            void start(int, std::function<void()> onTick) override
            {
                ticks->tick = std::move(onTick);
                ticks->active = true;
            }
            void stop() override { ticks->active = false; }
            bool isActive() const override { return ticks->active; }
            std::shared_ptr<Ticks> ticks;
        };
        auto ticks = std::make_shared<Ticks>();
        // Installed before the bubble exists, so that the reveal it creates gets this timer. All
        // timers made here share one `Ticks`, which suits a test with a single reveal.
        StreamingTextReveal::setDefaultTimerFactory([ticks] { return std::make_unique<Timer>(ticks); });
        const auto restore = qScopeGuard([] { StreamingTextReveal::setDefaultTimerFactory({}); });

        MessageBubble bubble;
        QString text = QStringLiteral("第一段。");
        BubbleData data = bubbleData(QStringLiteral("assistant"), text);
        data.isStreaming = true;
        data.message.isStreaming = true;
        bubble.setData(data);
        bubble.resize(600, bubble.heightForWidth(600));
        bubble.show();
        StreamingTextReveal* reveal = bubble.reveal();
        QVERIFY(reveal);
        // A guarded pointer turns null if the view is deleted, so a replaced view cannot pass the
        // comparisons below by chance.
        const QPointer<QWidget> view = reveal->view();
        QVERIFY(view);
        for (int part = 2; part < 8; ++part) {
            // Each part repeats its sentence as often as its number, from 2 to 7 times, so the
            // additions get longer while the reveal is still catching up.
            text += QStringLiteral("\n\n第 %1 段：").arg(part) + QStringLiteral("雨一直下，街灯一盏盏亮起。").repeated(part);
            data.text = text;
            data.message.rawContent = text;
            bubble.setData(data);
            // Only a few ticks run per part, so new text may arrive before the old is fully shown.
            // A tick may stop the timer, hence the check of `active` before each one.
            for (int k = 0; k < 3 && ticks->active; ++k)
                ticks->tick();
            // The text grows in the same view; nothing is built anew per tick.
            QCOMPARE(reveal->view(), view.data());
            // Whatever is visible so far must be a beginning of the full text; the reveal may lag
            // behind but never show other or reordered text.
            QVERIFY(text.startsWith(reveal->visibleText()));
        }
        // Runs the reveal until it stops by itself. The limit of 500 turns a reveal that never
        // ends into a failed comparison below and not an endless loop.
        for (int k = 0; k < 500 && ticks->active; ++k)
            ticks->tick();
        QCOMPARE(reveal->visibleText(), text);
        QCOMPARE(reveal->view(), view.data());
        QCOMPARE(bubble.markdown()->text(), text);
    }

    // "cover" with a cover: the character's picture lies over the bottom layer, a relative
    // address taken from the service's origin, and it fills the background once it arrives.
    void theCoverModeShowsTheCharactersCover()
    {
        testing::FakeService service;
        // One plain colour, so scaling or cropping from 40 by 60 to the background's 300 by 500
        // cannot change the pixels compared later.
        QImage cover(40, 60, QImage::Format_RGB32);
        cover.fill(QColor(0x20, 0xA0, 0x40));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        cover.save(&buffer, "PNG");
        service.on("GET", QStringLiteral("/covers/luna.png"), testing::FakeResponse::raw(bytes, "image/png"));
        ApiClient client({{QStringLiteral("test"), service.baseUrl()}}, nullptr);
        // The background is never handed this client, yet the address expected below starts from
        // the service's base URL, so the origin reaches it through shared configuration.
        client.configureRoutes(false, service.baseUrl());
        // An empty cache directory for this run, so the picture has to be requested from the
        // service and the count of one request means something.
        QTemporaryDir cache;
        ImageLoader loader(cache.path());
        // Keeps a proxy configured on the machine from intercepting requests to the local service.
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        ImageLoader::setShared(&loader);
        // Declared after the loader and before the background, so on leaving the test the
        // background goes first, then the shared pointer is cleared, and the loader is destroyed
        // last.
        const auto restore = qScopeGuard([] { ImageLoader::setShared(nullptr); });

        Character character;
        character.name = QStringLiteral("露娜");
        // The spaces around the path are deliberate: the expected address below has none, so the
        // value must be trimmed before it is resolved.
        character.coverImageUrl = QStringLiteral(" /covers/luna.png ");
        // The device colour lies underneath, so the green pixels found later can only come from
        // the cover on top of it.
        ChatBackground background(character, conversation("cover"), std::nullopt,
                                  device(QStringLiteral("color"), QStringLiteral("#112233"), true));
        background.resize(300, 500);
        background.show();
        QCOMPARE(background.overlay(), ChatBackground::Overlay::cover);
        QCOMPARE(background.overlayImageAddress(),
                 QUrl(service.baseUrl()).resolved(QUrl(QStringLiteral("/covers/luna.png"))).toString());
        auto* picture = qobject_cast<CachedCoverImage*>(background.overlayWidget());
        QVERIFY(picture);
        QCOMPARE(picture->imageUrl(), QUrl(background.overlayImageAddress()));
        QVERIFY(picture->isVisibleTo(&background));
        QCOMPARE(picture->geometry(), background.rect());
        // The picture arrives through the event loop, so the test waits for it, up to 10 seconds,
        // before looking at pixels.
        QTRY_VERIFY_WITH_TIMEOUT(!picture->image().isNull(), 10000);
        QCOMPARE(service.requestsTo(QStringLiteral("/covers/luna.png")).size(), 1);
        const QImage shown = background.grab().toImage();
        QCOMPARE(shown.pixelColor(150, 250), QColor(0x20, 0xA0, 0x40));
        // A point near the corner as well as the centre: a picture merely fitted inside the
        // background would leave a margin in the device's colour there.
        QCOMPARE(shown.pixelColor(5, 5), QColor(0x20, 0xA0, 0x40));

        // An absolute address is taken as written; without a cover nothing lies over the device.
        const QString absolute = service.baseUrl() + QStringLiteral("/elsewhere/c.png?v=2");
        character.coverImageUrl = absolute;
        background.setInputs(character, conversation("cover"), std::nullopt,
                             device(QStringLiteral("color"), QStringLiteral("#112233"), true));
        QCOMPARE(background.overlay(), ChatBackground::Overlay::cover);
        QCOMPARE(background.overlayImageAddress(), absolute);
        // The mode still asks for a cover, but there is none now. The same background must drop
        // its overlay widget instead of keeping the previous picture.
        character.coverImageUrl.reset();
        background.setInputs(character, conversation("cover"), std::nullopt,
                             device(QStringLiteral("color"), QStringLiteral("#112233"), true));
        QCOMPARE(background.overlay(), ChatBackground::Overlay::none);
        QVERIFY(!background.overlayWidget());
    }
};

// Supplies `main` with an application object and runs the class's slots. The include after it
// brings in the moc output, needed because a class with Q_OBJECT is defined in a source file and
// not in a header.
QTEST_MAIN(TestChatParts)
#include "test_chat_parts.moc"
