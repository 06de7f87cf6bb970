#include <QtTest>

class Tst_adminuser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_adminuser)
#include "tst_adminuser.moc"
