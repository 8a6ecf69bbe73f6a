#pragma once

// Posts of the community feed, each about one character, with tags, comments and
// an optional cover picture. The readers are strict: nearly every key is required.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

struct CommunityComment {
    qint64 id = 0;
    QString author;
    QString content;
    QString createdAt;

    bool operator==(const CommunityComment&) const = default;

    static CommunityComment fromJson(const Json& json);
    Json toJson() const;
};

struct CommunityPost {
    qint64 id = 0;
    QString title;
    QString summary;
    QString author;
    qint64 likes = 0;
    // As the service counts them, not the length of comments.
    qint64 commentCount = 0;
    QStringList tags;
    QString characterName;
    // As the service formats it.
    QString createdAt;
    QString content;
    QList<CommunityComment> comments;
    std::optional<QString> coverImageUrl;
    std::optional<QString> coverImageBase64;
    bool liked = false;

    bool operator==(const CommunityPost&) const = default;

    // Every key is required except the two cover keys and "liked".
    static CommunityPost fromJson(const Json& json);
    // The cover keys are written before "comments", as null when absent.
    Json toJson() const;
};

} // namespace korvel
