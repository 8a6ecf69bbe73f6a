#pragma once

// A window for screen tests: a real AppState on the fake service (StateFixture), a
// navigator without fade, the injection scope installed on the window, and a record of
// every snack-bar message in the order shown. Header-only: the test executables link
// the widget library, the support library does not.
//
//   ScreenHarness h;
//   auto* page = h.show(new AuthScreen(*h.context));
//   QTRY_COMPARE(h.lastMessage(), u"请填写邮箱和密码。"_s);

#include "state_fixture.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "theme/app_theme.h"
#include "widgets/app_snack_bar.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <memory>

namespace korvel::testing {

class ScreenHarness {
public:
    explicit ScreenHarness(int width = 1000, int height = 900, const AppTheme& windowTheme = AppTheme::pink())
    {
        windowTheme.applyTo(&window);
        window.resize(width, height);
        navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        context = std::make_shared<AppContext>();
        context->appState = &fixture.state();
        context->repository = &fixture.repository();
        context->apiClient = &fixture.client();
        context->storage = &fixture.store();
        context->navigator = navigator;
        AppContext::install(&window, context);
        snacks = AppSnackBarHost::of(&window);
        snacks->setDisplayMs(0);
        snacks->setStandardDisplayMs(0);
        snacks->setAnimationMs(0);
        QObject::connect(snacks, &AppSnackBarHost::snackBarShown, snacks,
                         [this](const QString& message) { messages.append(message); });
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qFatal("the test window was not exposed");
    }

    ~ScreenHarness()
    {
        // Work a page started may still be talking to the service (a sign-in's follow-up
        // loads): let it end while the services are alive.
        QElapsedTimer waited;
        waited.start();
        qsizetype seen = -1;
        while (waited.elapsed() < 3000) {
            const qsizetype before = fixture.service().requests().size();
            QTest::qWait(60);
            const qsizetype after = fixture.service().requests().size();
            if (after == before && after == seen)
                break;
            seen = after;
        }
        // The pages go first, while the services are alive, and what their scopes cut
        // off is unwound before the state goes.
        delete navigator;
        navigator = nullptr;
        finishEndedWork();
    }
    ScreenHarness(const ScreenHarness&) = delete;
    ScreenHarness& operator=(const ScreenHarness&) = delete;

    // Makes the page the navigator's only page.
    template <typename Page>
    Page* show(Page* page)
    {
        navigator->resetTo(page);
        QCoreApplication::processEvents();
        return page;
    }

    void resize(int width, int height = 900)
    {
        window.resize(width, height);
        QCoreApplication::processEvents();
    }

    QString lastMessage() const { return messages.isEmpty() ? QString() : messages.last(); }

    StateFixture fixture;
    QWidget window;
    Navigator* navigator = nullptr;
    std::shared_ptr<AppContext> context;
    AppSnackBarHost* snacks = nullptr;
    QStringList messages;
};

} // namespace korvel::testing
