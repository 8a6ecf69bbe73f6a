/*
 * Reads community posts and their comments from JSON and writes them back under the same keys.
 * Creation times stay plain text both ways, so nothing here parses or reformats them.
 */
#include "models/community.h"

#include "models/json_reader.h"

namespace korvel {

CommunityComment CommunityComment::fromJson(const Json& json)
{
    const JsonReader r(json, "CommunityComment");
    // Braced initialisers run in the order written, so the keys are read from "id" down to
    // "created_at".
    return {
        .id = r.requiredInt("id"),
        .author = r.requiredText("author"),
        .content = r.requiredText("content"),
        .createdAt = r.requiredText("created_at"),
    };
}

Json CommunityComment::toJson() const
{
    Json out = Json::object();
    out["id"] = id;
    out["author"] = author;
    out["content"] = content;
    out["created_at"] = createdAt;
    return out;
}

CommunityPost CommunityPost::fromJson(const Json& json)
{
    const JsonReader r(json, "CommunityPost");
    CommunityPost post;
    post.id = r.requiredInt("id");
    post.title = r.requiredText("title");
    post.summary = r.requiredText("summary");
    post.author = r.requiredText("author");
    post.likes = r.requiredInt("likes");
    post.commentCount = r.requiredInt("comment_count");
    // The presence check stands apart from the list read, so a missing "tags" fails instead of
    // passing for a post without tags.
    if (!r.has("tags"))
        r.fail("tags", "is required");
    post.tags = r.textList("tags");
    post.characterName = r.requiredText("character_name");
    post.createdAt = r.requiredText("created_at");
    post.content = r.requiredText("content");
    post.comments = r.objectList<CommunityComment>("comments");
    post.coverImageUrl = r.textOrAbsent("cover_image_url");
    post.coverImageBase64 = r.textOrAbsent("cover_image_base64");
    post.liked = r.flag("liked", false);
    return post;
}

// Writes the same 14 keys for every post, including those the reader accepts as absent.
Json CommunityPost::toJson() const
{
    Json out = Json::object();
    out["id"] = id;
    out["title"] = title;
    out["summary"] = summary;
    out["author"] = author;
    out["likes"] = likes;
    // Taken from the stored count, so it can differ from the length of the "comments" array
    // written below.
    out["comment_count"] = commentCount;
    out["tags"] = tags;
    out["character_name"] = characterName;
    out["created_at"] = createdAt;
    out["content"] = content;
    out["cover_image_url"] = coverImageUrl;
    out["cover_image_base64"] = coverImageBase64;
    out["comments"] = listToJson(comments);
    out["liked"] = liked;
    return out;
}

} // namespace korvel
