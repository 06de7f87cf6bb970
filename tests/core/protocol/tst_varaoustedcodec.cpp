#include <QtTest>

class Tst_varaoustedcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_varaoustedcodec)
#include "tst_varaoustedcodec.moc"
