/*
 * Builds a test program whose single slot has an empty body.
 */
#include <QtTest>

class Tst_inaddrcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_inaddrcodec)
#include "tst_inaddrcodec.moc"
