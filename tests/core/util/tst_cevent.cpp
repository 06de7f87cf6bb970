#include <QtTest>

class Tst_cevent : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_cevent)
#include "tst_cevent.moc"
