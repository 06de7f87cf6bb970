/*
 * Runs a Qt Test program whose one slot is empty.
 */
#include <QtTest>

class Tst_deviceinfocodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_deviceinfocodec)
#include "tst_deviceinfocodec.moc"
