#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace korvel {

// The one failure type of the client. It carries the human-readable message and,
// when the failure came from an HTTP answer, its status code. Classification
// ("401" means signed out, ...) tests the status first and the text only when
// there is no status.
class ApiError : public std::exception {
public:
    explicit ApiError(QString message, std::optional<int> statusCode = std::nullopt)
        : message_(std::move(message)), statusCode_(statusCode), what_(message_.toStdString()) {}

    const QString& message() const noexcept { return message_; }
    std::optional<int> statusCode() const noexcept { return statusCode_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString message_;
    std::optional<int> statusCode_;
    std::string what_;
};

// A JSON value that does not have the form a record expects. Fails the whole record.
class RecordReadError : public ApiError {
public:
    using ApiError::ApiError;
};

// A file of the device's store could not be written. The message says why; a full disk
// is named as such, with its folder.
class StoreWriteError : public ApiError {
public:
    using ApiError::ApiError;
};

} // namespace korvel
