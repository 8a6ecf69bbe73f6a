#pragma once

#include "repositories/app_repository.h"

namespace korvel {

class AppRepositorySupport {
public:
    explicit AppRepositorySupport(AppRepository& repository) : repository_(repository) {}

private:
    AppRepository& repository_;
};

} // namespace korvel
