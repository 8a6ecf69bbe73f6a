#pragma once

// The platform a benchmark's rows are measured on. A benchmark names its platform
// (QT_QPA_PLATFORM, or its own default where it sets none) and checks, once its
// application object exists, that Qt runs that one: a row labelled X11 that ran offscreen
// (or the other way round) ends the program with a message and status 2 instead.

#include <QByteArray>
#include <QGuiApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace korvel::bench {

// Before the application object: the platform asked for (the part of QT_QPA_PLATFORM
// before its options). Where none is asked for, `fallback` is set and returned; an empty
// `fallback` leaves Qt's own choice, which is then "xcb" where DISPLAY is set.
inline QByteArray askPlatform(const char* fallback = "")
{
    QByteArray asked = qgetenv("QT_QPA_PLATFORM");
    if (asked.isEmpty() && fallback && *fallback) {
        qputenv("QT_QPA_PLATFORM", fallback);
        asked = fallback;
    }
    if (asked.isEmpty())
        asked = qEnvironmentVariableIsEmpty("DISPLAY") ? QByteArray() : QByteArray("xcb");
    return asked.split(':').first();
}

// After the application object: exits (status 2) unless Qt runs the platform asked for.
inline void requirePlatform(const QByteArray& asked)
{
    const QString running = QGuiApplication::platformName();
    if (asked.isEmpty() || running != QString::fromLatin1(asked)) {
        std::fprintf(stderr, "benchmark: asked for platform \"%s\" but Qt runs \"%s\"; nothing measured\n",
                     asked.isEmpty() ? "(none: set QT_QPA_PLATFORM)" : asked.constData(), qPrintable(running));
        std::fflush(stderr);
        std::exit(2);
    }
    std::printf("platform: %s\n", qPrintable(running));
    std::fflush(stdout);
}

} // namespace korvel::bench
