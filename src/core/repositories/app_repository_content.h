#pragma once

#include "repositories/app_repository.h"

namespace korvel {

class AppRepositoryContent {
public:
    explicit AppRepositoryContent(AppRepository& repository) : repository_(repository) {}

private:
    AppRepository& repository_;
};

} // namespace korvel
