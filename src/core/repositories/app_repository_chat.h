#pragma once

#include "repositories/app_repository.h"

namespace korvel {

class AppRepositoryChat {
public:
    explicit AppRepositoryChat(AppRepository& repository) : repository_(repository) {}

private:
    AppRepository& repository_;
};

} // namespace korvel
