// The character grid: column counts by width, cards built only near the visible band
// of a real scroll view (also for 1,000 characters scrolled top to bottom, with the
// measured cost per scroll step), cards kept for unchanged characters.

#include "support/fake_service.h"
#include "support/picture_bytes.h"
#include "support/temp_app_data.h"

#include "services/api_client.h"
#include "services/image_loader.h"
#include "theme/app_theme.h"
#include "widgets/images.h"

#include "widgets/character_card.h"
#include "widgets/character_grid.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

using namespace korvel;
using namespace Qt::Literals::StringLiterals;

namespace {

QList<Character> characters(int count, const QString& coverBase = {})
{
    QList<Character> out;
    for (int i = 1; i <= count; ++i) {
        Character c;
        c.id = i;
        c.name = u"角色%1"_s.arg(i);
        c.categories = {u"恋爱"_s};
        if (!coverBase.isEmpty())
            c.coverImageUrl = coverBase + u"/%1.png"_s.arg(i);
        out.append(c);
    }
    return out;
}

struct Rig {
    QScrollArea area;
    CharacterGrid* grid;

    explicit Rig(int width = 1000, int height = 900)
    {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        grid = new CharacterGrid(u"community-"_s, true, content);
        column->addWidget(grid);
        column->addStretch();
        area.setWidgetResizable(true);
        area.setWidget(content);
        area.resize(width, height);
        grid->setScrollArea(&area);
        area.show();
        QCoreApplication::processEvents();
    }
};

qint64 residentKb()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

class TestCharacterGrid : public QObject {
    Q_OBJECT
private slots:
    void columnCounts_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("columns");
        const QList<std::pair<double, int>> cases{{0, 2},    {659.9, 2}, {660, 3},   {859, 3},   {860, 4}, {1259, 4},
                                                 {1260, 5}, {1499, 5},  {1500, 6}, {1749, 6}, {1750, 7}, {4000, 7}};
        for (const auto& [width, columns] : cases)
            QTest::newRow(qPrintable(QString::number(width))) << width << columns;
    }
    void columnCounts()
    {
        QFETCH(double, width);
        QFETCH(int, columns);
        QCOMPARE(characterGridColumnCount(width), columns);
    }

    void cellsFollowTheSpacingAndAspect()
    {
        Rig rig(1000);
        rig.grid->setSpacing(characterGridSpacing(false));
        rig.grid->setCharacters(characters(9));
        QCoreApplication::processEvents();
        const int width = rig.grid->width();
        QCOMPARE(rig.grid->columnCount(), characterGridColumnCount(width));
        const QRect first = rig.grid->cellRect(0);
        const QRect second = rig.grid->cellRect(1);
        const QRect below = rig.grid->cellRect(rig.grid->columnCount());
        QCOMPARE(second.left() - first.right() - 1, 14);
        QCOMPARE(below.top() - first.bottom() - 1, 14);
        QVERIFY(std::abs(first.height() - first.width() * 1.5) <= 1.5);
        QCOMPARE(rig.grid->height(), rig.grid->heightForWidth(width));
    }

    void unchangedCharactersKeepTheirCards()
    {
        Rig rig(1000);
        QList<Character> list = characters(6);
        rig.grid->setCharacters(list);
        QCoreApplication::processEvents();
        QTRY_VERIFY(rig.grid->cardFor(1));
        CharacterCard* kept = rig.grid->cardFor(1);
        const int built = rig.grid->cardsBuilt();
        list[1].likes = 99;
        rig.grid->setCharacters(list);
        QCOMPARE(rig.grid->cardFor(1), kept);
        QCOMPARE(rig.grid->cardsBuilt(), built + 1);
        QCOMPARE(rig.grid->cardFor(2)->character().likes, 99);
        list.removeFirst();
        rig.grid->setCharacters(list);
        QVERIFY(!rig.grid->cardFor(1));
    }

    // The cards' shadow is drawn by the grid from a picture made once per colour: no card
    // carries a graphics effect, the shadow shows below a card, and scrolling through the
    // whole list makes no further picture.
    void cardShadowsComeFromCachedImages()
    {
        Rig rig(1000, 900);
        // Four columns: the second row holds one card, so the second card has nothing
        // below it but its own shadow and an empty cell.
        rig.grid->setCharacters(characters(5));
        QCoreApplication::processEvents();
        QCOMPARE(rig.grid->columnCount(), 4);
        CharacterCard* card = rig.grid->cardFor(2);
        QVERIFY(card);
        QVERIFY(!card->graphicsEffect());
        const QImage shot = rig.area.viewport()->grab().toImage();
        const QRect box(card->mapTo(rig.area.viewport(), QPoint()), card->size());
        // Just below the card's middle: darker than the gap far from any card.
        const QColor below = shot.pixelColor(box.center().x(), box.bottom() + 4);
        const QColor away = shot.pixelColor(box.center().x(), box.bottom() + 80);
        QVERIFY2(below.lightness() < away.lightness() - 3 || below.alpha() > away.alpha() + 8,
                 qPrintable(below.name(QColor::HexArgb) + u" vs "_s + away.name(QColor::HexArgb)));
        // One picture for every card size (cells differ by a rounding pixel), however far
        // and often the list is scrolled.
        rig.grid->setCharacters(characters(60));
        QCoreApplication::processEvents();
        QScrollBar* bar = rig.area.verticalScrollBar();
        const auto scrollThrough = [&] {
            for (int value = 0; value <= bar->maximum(); value += 300) {
                bar->setValue(value);
                rig.area.viewport()->repaint();
            }
        };
        scrollThrough();
        QCOMPARE(rig.grid->shadowImagesMade(), 1);
        scrollThrough();
        QCOMPARE(rig.grid->shadowImagesMade(), 1);
    }

    // The shadow picture is made per colour: after a style change the cards' shadows
    // are the new style's, as a grid built in that style draws them.
    void aStyleChangeDrawsTheShadowsInTheNewColour()
    {
        const auto shadowBand = [](Rig& rig) {
            CharacterCard* card = rig.grid->cardFor(2);
            if (!card)
                return QList<QRgb>();
            const QImage shot = rig.area.viewport()->grab().toImage();
            const QRect box(card->mapTo(rig.area.viewport(), QPoint()), card->size());
            QList<QRgb> band;
            for (int y = box.bottom() + 1; y <= box.bottom() + 14; ++y)
                band.append(shot.pixel(box.center().x(), y));
            return band;
        };
        Rig changed(1000, 900);
        AppTheme::pink().applyTo(&changed.area);
        changed.grid->setCharacters(characters(5));
        QCoreApplication::processEvents();
        const QList<QRgb> pink = shadowBand(changed);
        AppTheme::dark().applyTo(&changed.area);
        QCoreApplication::processEvents();

        Rig fresh(1000, 900);
        AppTheme::dark().applyTo(&fresh.area);
        fresh.grid->setCharacters(characters(5));
        QCoreApplication::processEvents();
        const QList<QRgb> dark = shadowBand(fresh);
        QCOMPARE(dark.size(), 14);
        QVERIFY(dark != pink);
        QCOMPARE(shadowBand(changed), dark);
    }

    // Covers are decoded at the width of their cells: a window that makes the cells wider
    // has them decoded again at the new width.
    void coversAreDecodedAgainWhenTheCellsChangeSize()
    {
        korvel::testing::FakeService service;
        // The service is on that loopback host, so its pictures may be fetched.
        ApiClient client({{u"test"_s, service.baseUrl()}}, nullptr);
        client.configureRoutes(false, service.baseUrl());
        QTemporaryDir cacheDir;
        ImageLoader loader(cacheDir.path());
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        ImageLoader::setShared(&loader);
        const QByteArray cover = korvel::testing::pngBytes(Qt::darkCyan, 1200, 1800);
        for (int i = 1; i <= 8; ++i)
            service.on("GET", u"/covers/%1.png"_s.arg(i), korvel::testing::FakeResponse::raw(cover, "image/png"));
        {
            Rig rig(1000, 900);
            rig.grid->setCharacters(characters(8, service.baseUrl() + u"/covers"_s));
            const auto coversAt = [&rig](int width) {
                int shown = 0;
                for (qint64 id = 1; id <= 8; ++id) {
                    CharacterCard* card = rig.grid->cardFor(id);
                    if (!card || !card->isVisible())
                        continue;
                    auto* image = card->findChild<CachedCoverImage*>(u"cover"_s);
                    if (!image || image->image().width() != width)
                        return false;
                    ++shown;
                }
                return shown >= 4;
            };
            const int narrow = rig.grid->coverDecodeWidth();
            QTRY_VERIFY_WITH_TIMEOUT(coversAt(narrow), 10000);
            rig.area.resize(2400, 900);
            QCoreApplication::processEvents();
            const int wide = rig.grid->coverDecodeWidth();
            QVERIFY2(wide > narrow, qPrintable(u"%1 -> %2"_s.arg(narrow).arg(wide)));
            QTRY_VERIFY_WITH_TIMEOUT(coversAt(wide), 10000);
        }
        ImageLoader::setShared(nullptr);
    }

    // A scroll step builds at once only the cards it brings into view; those of the cache
    // extent around the view follow on later turns of the event loop, nearest first.
    void cardsAheadOfTheViewAreBuiltBetweenFrames()
    {
        Rig rig(1280, 900);
        rig.grid->setCacheExtent(1400);
        rig.grid->setCharacters(characters(400));
        QScrollBar* bar = rig.area.verticalScrollBar();
        const int columns = rig.grid->columnCount();
        const double rowHeight = rig.grid->cellRect(columns).top() - rig.grid->cellRect(0).top();
        // Every card meeting the given band, by index.
        const auto meeting = [&](int top, int bottom) {
            QList<int> indices;
            for (int index = 0; index < 400; ++index) {
                const QRect cell = rig.grid->cellRect(index);
                if (cell.bottom() >= top && cell.top() <= bottom)
                    indices.append(index);
            }
            return indices;
        };
        const auto built = [&](const QList<int>& indices) {
            return std::all_of(indices.begin(), indices.end(),
                               [&](int index) { return rig.grid->cardFor(index + 1) != nullptr; });
        };
        // Built are the cards of the view and of 1400 px above and below it, and no others.
        const auto settledAt = [&](int value) {
            const QList<int> band = meeting(value - 1400, value + 899 + 1400);
            return built(band) && rig.grid->liveCardCount() == band.size();
        };
        QTRY_VERIFY(settledAt(0));

        // A step of half a view: everything it shows was built ahead, nothing is built in it.
        int made = rig.grid->cardsBuilt();
        bar->setValue(450);
        QCOMPARE(rig.grid->cardsBuilt(), made);
        QVERIFY(built(meeting(450, 450 + 899)));
        QTRY_VERIFY(settledAt(450));

        // A jump far ahead: the cards in view exist at once, the rest of the extent only after.
        made = rig.grid->cardsBuilt();
        const int far = int(rowHeight * 40);
        bar->setValue(far);
        const QList<int> shown = meeting(far, far + 899);
        QVERIFY(built(shown));
        QCOMPARE(rig.grid->cardsBuilt(), made + shown.size());
        // The first card built ahead is in a row next to the view.
        QVERIFY(QTest::qWaitFor([&] { return rig.grid->cardsBuilt() > made + shown.size(); }));
        QVERIFY(std::any_of(shown.begin(), shown.end(), [&](int index) {
            return (rig.grid->cardFor(index + 1 - columns) != nullptr && !shown.contains(index - columns))
                   || (rig.grid->cardFor(index + 1 + columns) != nullptr && !shown.contains(index + columns));
        }));
        QTRY_VERIFY(settledAt(far));
    }

    void thousandCharactersKeepTheLiveCardsBounded()
    {
        // Covers on a refused port: requests are made and fail, nothing waits for them.
        korvel::testing::TempAppData appData;
        Rig rig(1280, 900);
        rig.grid->setSpacing(characterGridSpacing(true));
        rig.grid->setCacheExtent(1400);
        const qint64 rssBefore = residentKb();
        rig.grid->setCharacters(characters(1000, u"http://127.0.0.1:9/covers"_s));
        QCoreApplication::processEvents();
        QScrollBar* bar = rig.area.verticalScrollBar();
        QVERIFY(bar->maximum() > 50000); // 200 rows of about 380 px
        const int columns = rig.grid->columnCount();
        const double rowHeight = rig.grid->cellRect(columns).top() - rig.grid->cellRect(0).top();
        // Rows in the view plus 1400 above and below, and one partial row at each edge.
        const int bound = int((900 + 2 * 1400) / rowHeight + 3) * columns;
        QList<qint64> steps;
        for (int value = 0; value <= bar->maximum(); value += 900) { // one view height per step
            QElapsedTimer timer;
            timer.start();
            bar->setValue(value);
            QCoreApplication::processEvents();
            steps.append(timer.nsecsElapsed());
            QVERIFY2(rig.grid->liveCardCount() <= bound,
                     qPrintable(u"%1 cards live at %2"_s.arg(rig.grid->liveCardCount()).arg(value)));
        }
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        QVERIFY(rig.grid->cardFor(1000));
        QVERIFY(!rig.grid->cardFor(1));
        QVERIFY(rig.grid->peakLiveCardCount() <= bound);
        std::sort(steps.begin(), steps.end());
        const auto at = [&steps](double q) { return steps[std::min(steps.size() - 1, qsizetype(q * steps.size()))] / 1e6; };
        qInfo("1000 characters, %d columns: peak live cards %d (bound %d), %d cards built over %lld scroll steps;"
              " per step p50 %.2f ms, p99 %.2f ms; RSS %lld KB before, %lld KB after",
              columns, rig.grid->peakLiveCardCount(), bound, rig.grid->cardsBuilt(), qint64(steps.size()), at(0.5),
              at(0.99), rssBefore, residentKb());
    }
};

QTEST_MAIN(TestCharacterGrid)
#include "test_character_grid.moc"
