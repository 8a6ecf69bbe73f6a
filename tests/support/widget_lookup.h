#pragma once

// Finds the child widget a test means, by object name. A rebuilt widget hides its old
// children explicitly and frees them later, while new children of a shown parent are
// shown only once the event loop runs: "shown" here means that nothing between the
// child and the root was hidden on purpose.

#include <QWidget>

namespace korvel::testing {

inline bool notHiddenUnder(const QWidget* child, const QWidget* root)
{
    for (const QWidget* w = child; w && w != root; w = w->parentWidget())
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
    return true;
}

template <typename T = QWidget>
T* shownChild(const QWidget* root, const QString& name)
{
    for (T* child : root->findChildren<T*>(name))
        if (notHiddenUnder(child, root))
            return child;
    return nullptr;
}

template <typename T = QWidget>
QList<T*> shownChildren(const QWidget* root, const QString& name = {})
{
    QList<T*> out;
    for (T* child : root->findChildren<T*>(name))
        if (notHiddenUnder(child, root))
            out.append(child);
    return out;
}

} // namespace korvel::testing
