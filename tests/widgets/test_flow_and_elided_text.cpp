#include "widgets/elided_text.h"
#include "widgets/flow_layout.h"

#include <QTest>
#include <QWidget>

using namespace korvel;

namespace {

QWidget* box(QWidget* parent, int w, int h)
{
    auto* child = new QWidget(parent);
    child->setFixedSize(w, h);
    return child;
}

} // namespace

class TestFlowAndElidedText : public QObject {
    Q_OBJECT
private slots:
    void flowWrapsIntoRuns()
    {
        QWidget host;
        auto* flow = new FlowLayout(&host, 8, 6);
        QWidget* a = box(&host, 100, 20);
        QWidget* b = box(&host, 100, 30);
        QWidget* c = box(&host, 100, 20);
        for (QWidget* w : {a, b, c})
            flow->addWidget(w);
        QCOMPARE(flow->heightForWidth(220), 30 + 6 + 20);
        QCOMPARE(flow->heightForWidth(400), 30);
        flow->setGeometry(QRect(0, 0, 220, 56));
        QCOMPARE(a->geometry().topLeft(), QPoint(0, 0));
        QCOMPARE(b->geometry().topLeft(), QPoint(108, 0));
        QCOMPARE(c->geometry().topLeft(), QPoint(0, 36));

        // Centred runs: the shorter item sits in the middle of its run.
        flow->setCentreRuns(true);
        flow->setGeometry(QRect(0, 0, 220, 56));
        QCOMPARE(a->geometry().top(), 5);
        QCOMPARE(b->geometry().top(), 0);

        // Runs centred sideways: each run's free room is split on both sides.
        flow->setCentreRuns(false);
        flow->setCentreHorizontally(true);
        flow->setGeometry(QRect(10, 0, 220, 56));
        QCOMPARE(a->geometry().topLeft(), QPoint(10 + 6, 0));
        QCOMPARE(b->geometry().topLeft(), QPoint(10 + 6 + 108, 0));
        QCOMPARE(c->geometry().topLeft(), QPoint(10 + 60, 36));
        flow->setCentreHorizontally(false);

        // Hidden items take no room; an item wider than the row gets a run of its own.
        b->hide();
        QCOMPARE(flow->heightForWidth(220), 20);
        QCOMPARE(flow->heightForWidth(90), 20 + 6 + 20);
    }

    void textCutsAfterItsLines()
    {
        ElidedText text(QString(u"word "_qs).repeated(60).trimmed(), 2);
        const QStringList lines = text.visibleLines(200);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].endsWith(u"…"_qs));
        QVERIFY(!lines[0].endsWith(u"…"_qs));
        QVERIFY(text.isTruncated(200));
        const int lineHeight = text.heightForWidth(5000);
        QCOMPARE(text.heightForWidth(200), 2 * lineHeight);

        // Fits: shown whole, nothing cut.
        text.setText(u"short"_qs);
        QCOMPARE(text.visibleLines(200), QStringList{u"short"_qs});
        QVERIFY(!text.isTruncated(200));

        // Line breaks count as lines; the one past the limit is cut into the last.
        text.setText(u"one\ntwo\nthree"_qs);
        const QStringList broken = text.visibleLines(400);
        QCOMPARE(broken.size(), 2);
        QCOMPARE(broken[0], u"one"_qs);
        QVERIFY(broken[1].startsWith(u"two"_qs));
        QVERIFY(broken[1].endsWith(u"…"_qs));
        QVERIFY(ElidedText::exceedsLines(u"one\ntwo\nthree"_qs, text.font(), 400, 2));
        QVERIFY(!ElidedText::exceedsLines(u"one\ntwo\nthree"_qs, text.font(), 400, 3));
    }

    void markupStaysText()
    {
        ElidedText text(u"<b>bold</b>"_qs, 1);
        QCOMPARE(text.visibleLines(1000), QStringList{u"<b>bold</b>"_qs});
    }
};

QTEST_MAIN(TestFlowAndElidedText)
#include "test_flow_and_elided_text.moc"
