/*
 * Drives an in-place line editor in a tree view through real key presses and compares the
 * delegate's signals with what ends up in the model. Each case builds its own Fixture, opens the
 * editor with the view's edit(), and reads the signal spies afterwards. Column 0 is expected to
 * open an editor and column 1 none.
 */
#include <manager/src/clineeditdelegate.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

class TestLineEditDelegate : public QObject
{
    Q_OBJECT

    struct Fixture
    {
        Fixture()
            : model(1, 2)
            , delegate(0, 255)
            , started(&delegate, &CLineEditDelegate::editingStarted)
            , finished(&delegate, &CLineEditDelegate::editingFinished)
            , edited(&delegate, &CLineEditDelegate::textEdited)
        {
            model.setItem(0, 0, new QStandardItem(QStringLiteral("Disk")));
            model.setItem(0, 1, new QStandardItem(QStringLiteral("Activated")));
            view.setModel(&model);
            view.setItemDelegate(&delegate);
            view.show();
        }

        QLineEdit *editor() const { return view.findChild<QLineEdit *>(); }

        QStandardItemModel model;
        QTreeView view;
        CLineEditDelegate delegate;
        // The spies connect to the delegate when they are constructed, so they must stay declared
        // after it.
        QSignalSpy started;
        QSignalSpy finished;
        QSignalSpy edited;
    };

private Q_SLOTS:
    void endOfEdit_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("written");

        QTest::newRow("Enter writes the text") << int(Qt::Key_Return) << true;
        QTest::newRow("Escape keeps the old one") << int(Qt::Key_Escape) << false;
    }

    void endOfEdit()
    {
        QFETCH(int, key);
        QFETCH(bool, written);

        Fixture f;
        const QModelIndex name = f.model.index(0, 0);
        f.view.edit(name);
        QLineEdit *editor = f.editor();
        QVERIFY(editor);
        QCOMPARE(f.started.count(), 1);
        QCOMPARE(editor->text(), QStringLiteral("Disk"));
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("Stick"));
        QTest::keyClick(editor, Qt::Key(key));
        // Polls the event loop, because the end of the edit need not be reported within the key
        // press itself; the model is compared once it has been.
        QTRY_COMPARE(f.finished.count(), 1);
        QCOMPARE(f.model.data(name).toString(), written ? QStringLiteral("Stick") : QStringLiteral("Disk"));
        // Five typed characters still give a single textEdited, and Escape gives none.
        QCOMPARE(f.edited.count(), written ? 1 : 0);
        if (written)
            QCOMPARE(f.edited.at(0).at(0).toString(), QStringLiteral("Stick"));
        QCOMPARE(f.started.count(), 1);
    }

    void lengthLimit()
    {
        Fixture f;
        f.view.edit(f.model.index(0, 0));
        QLineEdit *editor = f.editor();
        QVERIFY(editor);
        QCOMPARE(editor->maxLength(), 255);
        editor->clear();
        QApplication::clipboard()->setText(QString(300, QLatin1Char('x')));
        editor->paste();
        // Pasting 300 characters leaves 255: the limit cuts pasted text too.
        QCOMPARE(editor->text().size(), 255);
    }

    void otherColumnOpensNothing()
    {
        Fixture f;
        f.view.edit(f.model.index(0, 1));
        QVERIFY(!f.editor());
        // Gives queued signals a turn, so that a late one would still be counted below.
        QCoreApplication::processEvents();
        QCOMPARE(f.started.count(), 0);
        QCOMPARE(f.finished.count(), 0);
        QCOMPARE(f.edited.count(), 0);
    }
};

QTEST_MAIN(TestLineEditDelegate)
#include "tst_lineeditdelegate.moc"
