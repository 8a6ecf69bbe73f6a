#pragma once

// Opening a link for the user: the address goes to the system through the URL opener,
// and when the system cannot open it the user is told, wherever the link was clicked.

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>

namespace korvel {

class UrlOpener;

// What the user is told when a link could not be opened.
inline const QString linkNotOpenedText = QStringLiteral("无法打开链接，请检查系统默认浏览器");

// Opens an http or https address through the opener (openExternalLink) and gives its
// answer. When the opener is missing, answers false or fails, a snack bar with
// `failureText` shows on the window `where` belongs to, if that window is still there.
// The task holds the opener until it is done.
QCoro::Task<bool> openLinkForUser(QWidget* where, std::shared_ptr<UrlOpener> opener, QString url,
                                  QString failureText = linkNotOpenedText);

} // namespace korvel
