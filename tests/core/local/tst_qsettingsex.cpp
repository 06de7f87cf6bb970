#include <QtTest>

class Tst_qsettingsex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_qsettingsex)
#include "tst_qsettingsex.moc"
