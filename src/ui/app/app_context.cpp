/*
 * Attaches an AppContext to a widget tree and finds it again from below. install stores the shared
 * pointer as a dynamic property of the scope root. find climbs from a widget through its parents
 * to the nearest one holding a context.
 */
#include "app/app_context.h"

#include "app/image_picker.h"
#include "card_engines/card_engines.h"
#include "utils/copy_to_clipboard.h"
#include "utils/external_link.h"

#include <QVariant>
#include <QWidget>

// Lets the shared pointer travel inside a QVariant.
Q_DECLARE_METATYPE(std::shared_ptr<korvel::AppContext>)

namespace korvel {

namespace {
constexpr const char* contextProperty = "korvelAppContext";
}

AppContext AppContext::withSystemPorts(QWidget* dialogParent)
{
    AppContext context;
    context.urlOpener = std::make_shared<SystemUrlOpener>();
    context.filePicker = std::make_shared<SystemImageFilePicker>(dialogParent);
    context.clipboard = std::make_shared<SystemClipboardWriter>();
    context.warmHtmlViews = [](QWidget* page) { warmHtmlViewEngine(page); };
    return context;
}

void AppContext::install(QWidget* scopeRoot, std::shared_ptr<AppContext> context)
{
    if (scopeRoot)
        scopeRoot->setProperty(contextProperty, QVariant::fromValue(std::move(context)));
}

std::shared_ptr<AppContext> AppContext::find(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(contextProperty);
        // A property holding a null context is passed over, and the search goes on upwards.
        if (value.isValid())
            if (auto context = value.value<std::shared_ptr<AppContext>>())
                return context;
    }
    return nullptr;
}

} // namespace korvel
