#pragma once

// The full-page background behind a conversation: the theme's chat gradient, the
// account's device background when it is shown in chats, and over both the
// conversation's own background (or, when that is "default", the account's cloud one).

#include "models/account.h"
#include "models/character.h"
#include "models/conversation_settings.h"
#include "models/device_settings.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>

class QPainter;
class QPainterPath;

namespace korvel {

class ChatBackground : public QWidget {
    Q_OBJECT
public:
    // What lies over the bottom layer.
    enum class Overlay { none, color, networkImage, bytesImage, cover };

    ChatBackground(const Character& character, const ConversationSettings& conversationSettings,
                   const std::optional<UserSettings>& userSettings, const LocalBackgroundSettings& localBackground,
                   QWidget* parent = nullptr);

    // New inputs from the page. Pictures are decoded again only when their sources change;
    // colours are read afresh every time.
    void setInputs(const Character& character, const ConversationSettings& conversationSettings,
                   const std::optional<UserSettings>& userSettings, const LocalBackgroundSettings& localBackground);

    QString effectiveBackgroundMode() const;
    QString effectiveBackgroundColor() const;
    QString effectiveBackgroundImageUrl() const;
    QString effectiveBackgroundImageBase64() const;
    bool showGlobalBackgroundInChat() const;

    const QString& imageUrl() const { return imageUrl_; }
    const QString& decodedBase64Source() const { return decodedBase64Source_; }
    const std::optional<QByteArray>& decodedImageBytes() const { return decodedImageBytes_; }
    // How many times base64 text was decoded (a picture is decoded only when its text changes).
    int decodeCount() const { return decodeCount_; }

    Overlay overlay() const { return overlay_; }
    QColor overlayColor() const { return overlayColor_; }
    // The address the overlay picture is loaded from (network and cover overlays).
    QString overlayImageAddress() const { return overlayAddress_; }
    // The device background shown under the overlay (a neutral one when it is not shown in chats).
    const LocalBackgroundSettings& shownLocalBackground() const { return shownLocal_; }
    QWidget* bottomLayer() const { return bottom_; }
    QWidget* overlayWidget() const { return overlayWidget_; }

    // The background blurred with a gaussian of `sigma` at a quarter of its size (three
    // box passes each way), for the frosted surfaces laid over it. Made again only after
    // the background changed (new layers, a picture arrived, a new size or style).
    QImage blurred(double sigma);
    static constexpr int blurScale = 4;
    // How many blurred copies were made.
    int blurRenderCount() const { return blurRenders_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void backdropChanged();
    void syncDecodedImages();
    void rebuild();
    bool sourcesDiffer(const Character& character, const ConversationSettings& conversation,
                       const std::optional<UserSettings>& user, const LocalBackgroundSettings& local) const;

    Character character_;
    ConversationSettings conversation_;
    std::optional<UserSettings> user_;
    LocalBackgroundSettings local_;

    QString imageUrl_;
    QString decodedBase64Source_;
    std::optional<QByteArray> decodedImageBytes_;
    QImage decodedImage_;
    int decodeCount_ = 0;

    Overlay overlay_ = Overlay::none;
    QColor overlayColor_;
    QString overlayAddress_;
    LocalBackgroundSettings shownLocal_;
    QPointer<QWidget> bottom_;
    QPointer<QWidget> overlayWidget_;
    QHash<int, QImage> blurred_; // by sigma in tenths
    int blurRenders_ = 0;
};

// Paints what the chat background shows under `surface`, blurred with `sigma`, inside
// `clip` (in the surface's coordinates): the frosted look of the composer field and the
// suggestion surfaces. The background is the ChatBackground among the children of the
// surface's nearest ancestor that has one; false (nothing painted) when there is none.
bool paintFrostedBackdrop(QWidget* surface, QPainter& painter, const QPainterPath& clip, double sigma);

// Blurs the image in place: `passes` box blurs of the given radius, across then down.
void boxBlur(QImage& image, int radius, int passes = 3);

} // namespace korvel
