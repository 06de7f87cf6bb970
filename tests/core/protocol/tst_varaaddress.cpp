/*
 * Builds a Qt test program whose one test slot is empty.
 */
#include <QtTest>

class Tst_varaaddress : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_varaaddress)
#include "tst_varaaddress.moc"
