/*
 * Drives the path editor through its own buttons, its line edit and the modal file dialog, and
 * checks the resulting text together with the signals that come out. The signal recorder joins two
 * signals into one string, so a single comparison covers both their number and their order.
 * Recorders and spies are attached after the preparation, which keeps set-up signals out of the
 * result. The dialog cases queue their handling before they call the blocking chooser, because
 * that handling has to run inside the dialog's own event loop.
 */
#include "../dialogs/dialogpicture.h"

#include <manager/src/ceditfilewidget.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

// The signals of the editor in the order they came: "t" textChanged, "e"
// editingFinished.
struct SignalOrder
{
    // The lambdas keep a pointer to this object, so the recorder has to stay where it was made; a
    // copy would not receive later signals.
    explicit SignalOrder(CEditFileWidget *editor)
    {
        QObject::connect(editor, &CEditFileWidget::textChanged, editor, [this] { order += QLatin1Char('t'); });
        QObject::connect(editor, &CEditFileWidget::editingFinished, editor, [this] { order += QLatin1Char('e'); });
    }
    QString order;
};

} // namespace

class Tst_ceditfilewidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void clearing_data();
    void clearing();
    void endOfEdit_data();
    void endOfEdit();
    void startFolder_data();
    void startFolder();
    void chosenFile();
    void destroyedWithTheFocus();
    void picture();
};

void Tst_ceditfilewidget::clearing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("order");
    QTest::addColumn<bool>("clearEnabled");

    // Clearing a path first changes the text and then ends the edit, hence "te", and the button
    // turns off with the text. An empty field has no text to change, so only "e" comes and the
    // button stays on.
    QTest::newRow("a path") << QStringLiteral("/usr/bin/tool") << QStringLiteral("te") << false;
    // Before the first text change the clear button is on whatever the text.
    QTest::newRow("already empty") << QString() << QStringLiteral("e") << true;
}

void Tst_ceditfilewidget::clearing()
{
    QFETCH(QString, text);
    QFETCH(QString, order);
    QFETCH(bool, clearEnabled);

    CEditFileWidget editor;
    editor.m_lineEdit->setText(text);
    // A click on a disabled button does nothing, so the button has to be on before the click, also
    // for an empty text.
    QVERIFY(editor.m_deleteButton->isEnabled());
    // Attached after setText(), so that a signal from the preparation is not taken for one from
    // the click.
    SignalOrder signals_(&editor);
    QTest::mouseClick(editor.m_deleteButton, Qt::LeftButton);
    QCOMPARE(editor.m_lineEdit->text(), QString());
    QCOMPARE(signals_.order, order);
    QCOMPARE(editor.m_deleteButton->isEnabled(), clearEnabled);
}

void Tst_ceditfilewidget::endOfEdit_data()
{
    QTest::addColumn<QString>("focusTo"); // "browse", "delete", "outside"
    QTest::addColumn<bool>("underMouse");
    QTest::addColumn<int>("finished");

    // Focus that stays inside the editor does not end the edit, nor does focus that leaves while
    // the pointer is over it. Only the last row expects the signal.
    QTest::newRow("focus to the browse button") << QStringLiteral("browse") << false << 0;
    QTest::newRow("focus to the clear button") << QStringLiteral("delete") << false << 0;
    QTest::newRow("pointer over the editor") << QStringLiteral("outside") << true << 0;
    QTest::newRow("focus elsewhere") << QStringLiteral("outside") << false << 1;
}

// The line edit ends an edit when it loses the focus.
void Tst_ceditfilewidget::endOfEdit()
{
    QFETCH(QString, focusTo);
    QFETCH(bool, underMouse);
    QFETCH(int, finished);

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *editor = new CEditFileWidget(&window);
    auto *elsewhere = new QLineEdit(&window);
    layout->addWidget(editor);
    layout->addWidget(elsewhere);
    editor->m_browseButton->setFocusPolicy(Qt::StrongFocus);
    editor->m_deleteButton->setFocusPolicy(Qt::StrongFocus);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Only a widget of the active window can be QApplication::focusWidget(), so the focus steps
    // below depend on the activation.
    QApplication::setActiveWindow(&window);
    editor->m_lineEdit->setFocus();
    QTest::keyClicks(editor->m_lineEdit, QStringLiteral("/opt/tool"));
    // Sets the attribute that underMouse() reads, so the row decides where the pointer seems to be
    // and not the real cursor.
    editor->setAttribute(Qt::WA_UnderMouse, underMouse);

    // Made after the typing, so only the move of the focus is counted.
    QSignalSpy spy(editor, &CEditFileWidget::editingFinished);
    QWidget *target = focusTo == QLatin1String("browse") ? static_cast<QWidget *>(editor->m_browseButton)
                      : focusTo == QLatin1String("delete") ? static_cast<QWidget *>(editor->m_deleteButton)
                                                           : elsewhere;
    target->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), target);
    QCOMPARE(spy.count(), finished);
}

void Tst_ceditfilewidget::startFolder_data()
{
    QTest::addColumn<QString>("startFolder");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("opensIn"); // empty: the dialog's own default

    // First: a file dialog given no folder opens in the last one it showed.
    QTest::newRow("neither") << QString() << QString() << QString();
    // The start folder wins over the folder of the path: /etc opens here and not /usr/local/bin.
    // The next row leaves it empty, and the folder of the path is used.
    QTest::newRow("start folder set") << QStringLiteral("/etc") << QStringLiteral("/usr/local/bin/tool") << QStringLiteral("/etc");
    QTest::newRow("folder of the path") << QString() << QStringLiteral("/usr/local/bin/tool") << QStringLiteral("/usr/local/bin");
}

// Read from the modal file dialog, then rejected: the text stays and is
// selected, and no signal comes.
void Tst_ceditfilewidget::startFolder()
{
    QFETCH(QString, startFolder);
    QFETCH(QString, text);
    QFETCH(QString, opensIn);

    CEditFileWidget editor;
    editor.startFolder = startFolder;
    editor.m_lineEdit->setText(text);
    editor.show();
    // Equal to no expected folder, so the comparison fails if the lambda never reads a dialog.
    QString folder = QStringLiteral("(no dialog)");
    QStringList filters;
    // chooseFile() blocks until the dialog closes, so the handling is queued first and runs inside
    // the modal loop. The timer can fire before the dialog is the active modal widget, which is
    // why the lambda waits for it.
    QTimer::singleShot(0, &editor, [&] {
        QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()));
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        folder = dialog->directory().absolutePath();
        filters = dialog->nameFilters();
        dialog->reject();
    });
    SignalOrder signals_(&editor);
    editor.chooseFile();
    // Without a start folder and a path the dialog is expected in the process's current directory.
    const QString expected = opensIn.isEmpty() ? QDir::currentPath() : opensIn;
    QCOMPARE(folder, expected);
    QCOMPARE(filters, QStringList{QStringLiteral("Applications (*.app)")});
    QCOMPARE(editor.m_lineEdit->text(), text);
    QCOMPARE(editor.m_lineEdit->selectedText(), text);
    QCOMPARE(signals_.order, QString());
}

void Tst_ceditfilewidget::chosenFile()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("tool.app")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    CEditFileWidget editor;
    editor.startFolder = dir.path();
    editor.show();
    QTimer::singleShot(0, &editor, [&] {
        QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()));
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        dialog->selectFile(file.fileName());
        // QFileDialog declares accept() protected, so it is called by name through the meta
        // object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    SignalOrder signals_(&editor);
    editor.chooseFile();
    // The dialog's path uses forward slashes, while the field is expected to hold the platform's
    // separators.
    QCOMPARE(editor.m_lineEdit->text(), QDir::toNativeSeparators(file.fileName()));
    QCOMPARE(signals_.order, QStringLiteral("te"));
}

// Its line edit ends the edit as it goes; the editor is gone by then.
void Tst_ceditfilewidget::destroyedWithTheFocus()
{
    auto *editor = new CEditFileWidget;
    editor->show();
    QVERIFY(QTest::qWaitForWindowExposed(editor));
    QApplication::setActiveWindow(editor);
    editor->m_lineEdit->setFocus();
    // The focus has to be on the line edit before the delete, otherwise there is no focus to lose
    // during destruction and the case is not reached.
    QTRY_COMPARE(QApplication::focusWidget(), editor->m_lineEdit);
    // There is no value to compare afterwards: the case passes when destruction runs through.
    delete editor;
}

void Tst_ceditfilewidget::picture()
{
    CEditFileWidget editor;
    editor.m_lineEdit->setText(QStringLiteral("/usr/local/bin/tool"));
    editor.resize(378, editor.sizeHint().height());
    // A missing icon resource would still give a picture, so the icon is checked on its own.
    QVERIFY(!editor.m_deleteButton->icon().isNull());
    QVERIFY(saveDialogPicture(editor, QStringLiteral("CEditFileWidget")));
}

QTEST_MAIN(Tst_ceditfilewidget)
#include "tst_ceditfilewidget.moc"
