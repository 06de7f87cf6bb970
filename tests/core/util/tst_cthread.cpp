#include <QtTest>

class Tst_cthread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_cthread)
#include "tst_cthread.moc"
