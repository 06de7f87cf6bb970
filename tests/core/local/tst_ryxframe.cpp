#include <QtTest>

class Tst_ryxframe : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_ryxframe)
#include "tst_ryxframe.moc"
