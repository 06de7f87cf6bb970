#include <QtTest>

class Tst_cmutex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_cmutex)
#include "tst_cmutex.moc"
