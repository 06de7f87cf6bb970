#include <QtTest>

class Tst_settingskeys : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_settingskeys)
#include "tst_settingskeys.moc"
