#pragma once

// A signed-in window for the profile centre's screens: the harness on the fake service,
// a recording URL opener, insights and centres served by the test, and helpers that
// find the open dialog and the shown widgets.

#include "support/profile_fixture.h"
#include "support/screen_harness.h"
#include "support/widget_lookup.h"

#include "app/app_pages.h"
#include "app/navigator.h"
#include "models/profile_summary.h"
#include "screens/profile_center/profile_center_dialogs.h"
#include "screens/profile_center/profile_center_screen.h"
#include "state/app_state.h"
#include "utils/external_link.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace korvel::testing {

class RecordingOpener : public UrlOpener {
public:
    QList<QUrl> opened;
    bool answer = true;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        opened.append(url);
        co_return answer;
    }
};

// One recharge order as the service lists it.
inline Json orderJson(qint64 id, const QString& status, const QString& type = QStringLiteral("points"),
                      const QString& createdAtRaw = {})
{
    return Json{{"id", id},
                {"amount", 12.0},
                {"points_awarded", 500},
                {"recharge_points_awarded", 500},
                {"gift_points_awarded", 0},
                {"order_type", type},
                {"status", status},
                {"note", "积分中心充值 小包"},
                {"created_at", "05-01 10:00"},
                {"created_at_raw", createdAtRaw}};
}

// A created or queried payment order ({"data": order}).
inline Json paymentOrderAnswer(qint64 id, const QString& status, const QString& payUrl = QStringLiteral("https://pay.test/o"))
{
    return Json{{"data",
                 {{"id", id},
                  {"order_no", "NO" + std::to_string(id)},
                  {"amount", 12.0},
                  {"status", status},
                  {"note", ""},
                  {"channel_code", "alipay"},
                  {"payment_method", "支付宝"},
                  {"pay_url", payUrl}}}};
}

struct CentreRig {
    ScreenHarness h;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    Json insights = insightsJson(QStringLiteral("小满"), 900);

    explicit CentreRig(int width = 1000) : h(width)
    {
        h.context->urlOpener = opener;
        signInForTest(h.fixture, 7);
        h.fixture.state().profileSummary = ProfileSummary::fromJson(StateFixture::profileJson(QStringLiteral("小满"), 900));
        insights["membership_config"] = Json{
            {"recharge_packages",
             {{"small", {{"label", "小包"}, {"amount", 12}, {"points", 100}, {"gift_points", 20}}},
              {"off", {{"label", "停售"}, {"amount", 1}, {"points", 1}, {"enabled", false}}}}},
            {"plans", {{"month", {{"label", "月卡"}, {"price", 9.9}, {"days", 30}, {"daily_points", 50}}}}}};
        serveInsights();
        h.fixture.service().on("GET", QStringLiteral("/session"),
                               FakeResponse::json({{"data", StateFixture::sessionJson(7)}}));
        h.fixture.service().on("GET", QStringLiteral("/profile"),
                               FakeResponse::json({{"data", StateFixture::profileJson(QStringLiteral("小满"), 900)}}));
        h.fixture.service().on("GET", QStringLiteral("/profile/centers"), FakeResponse::json({{"data", Json::object()}}));
    }

    void serveInsights() { h.fixture.service().on("GET", QStringLiteral("/profile/insights"), FakeResponse::json({{"data", insights}})); }

    ProfileCenterScreen* open(const QString& key)
    {
        h.show(new QWidget);
        auto* page = qobject_cast<ProfileCenterScreen*>(AppPages::standard().profileCenter(*h.context, key));
        h.navigator->push(page);
        QCoreApplication::processEvents();
        return page;
    }

    // The content of the dialog on top, as its type; none when no dialog is open.
    template <typename T = QWidget>
    T* dialog() const
    {
        DialogRoute* route = h.navigator->topDialog();
        return route ? qobject_cast<T*>(route->content()) : nullptr;
    }

    // Presses the button as a user would; it may lie below the scrolled view, where a
    // click by window position would land on something else.
    static void click(QAbstractButton* button)
    {
        QVERIFY(button);
        QVERIFY(button->isEnabled());
        button->click();
    }

    QList<FakeRequest> requestsTo(const QString& path) { return h.fixture.service().requestsTo(path); }
};

// The texts of the shown labels under the root.
inline QStringList shownTexts(const QWidget* root, const QString& name = {})
{
    QStringList texts;
    for (QLabel* label : shownChildren<QLabel>(root, name))
        texts.append(label->text());
    return texts;
}

} // namespace korvel::testing
