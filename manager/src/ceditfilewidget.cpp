#include "ceditfilewidget.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

// Outside any namespace, as Q_INIT_RESOURCE needs: a static library's
// resources are linked in only when something refers to them.
static void initEditFileWidgetResources()
{
    Q_INIT_RESOURCE(editfilewidget);
}

CEditFileWidget::CEditFileWidget(QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    initEditFileWidgetResources();
    setupUi(this);
    setFocusProxy(m_lineEdit);
    connect(m_browseButton, &QToolButton::clicked, this, &CEditFileWidget::chooseFile);
    connect(m_deleteButton, &QToolButton::clicked, this, &CEditFileWidget::deleteFile);
    connect(m_lineEdit, &QLineEdit::textChanged, this, &CEditFileWidget::textHasChanged);
    connect(m_lineEdit, &QLineEdit::editingFinished, this, &CEditFileWidget::editingHasFinished);
}

CEditFileWidget::~CEditFileWidget()
{
    // The line edit dies after this object and, if it has the focus, ends
    // its edit on the way: that must not reach our slots any more.
    disconnect(m_lineEdit, nullptr, this, nullptr);
}

void CEditFileWidget::textHasChanged(const QString &text)
{
    m_deleteButton->setEnabled(!text.isEmpty());
    Q_EMIT textChanged();
}

void CEditFileWidget::chooseFile()
{
    QString folder = startFolder;
    if (folder.isEmpty() && !m_lineEdit->text().isEmpty())
        folder = QFileInfo(m_lineEdit->text()).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(this, QObject::tr("Choose an application"), folder,
                                                        QObject::tr("Applications") + QStringLiteral(" (*.app)"));
    if (!chosen.isNull()) {
        m_lineEdit->setText(QDir::toNativeSeparators(chosen));
        Q_EMIT editingFinished();
        return;
    }
    m_lineEdit->selectAll();
    m_lineEdit->setFocus(Qt::OtherFocusReason);
}

void CEditFileWidget::deleteFile()
{
    m_lineEdit->setText(QString());
    Q_EMIT editingFinished();
}

void CEditFileWidget::editingHasFinished()
{
    // Focus moving to our own buttons is not the end of the edit.
    if (testAttribute(Qt::WA_UnderMouse))
        return;
    const QWidget *focus = focusWidget();
    if (focus == m_browseButton || focus == m_deleteButton)
        return;
    Q_EMIT editingFinished();
}
