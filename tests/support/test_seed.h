#pragma once

#include <QRandomGenerator>
#include <QtGlobal>

namespace korvel::testing {

// The seed of a random comparison: KORVEL_TEST_SEED when set, else a new one. A failure
// names it, so the same inputs can be made again.
inline quint32 comparisonSeed()
{
    bool ok = false;
    const quint32 given = qEnvironmentVariable("KORVEL_TEST_SEED").toUInt(&ok);
    return ok ? given : QRandomGenerator::global()->generate();
}

} // namespace korvel::testing
