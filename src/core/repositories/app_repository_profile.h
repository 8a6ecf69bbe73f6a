#pragma once

#include "repositories/app_repository.h"

namespace korvel {

class AppRepositoryProfile {
public:
    explicit AppRepositoryProfile(AppRepository& repository) : repository_(repository) {}

private:
    AppRepository& repository_;
};

} // namespace korvel
