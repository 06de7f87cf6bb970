/*
 * Sets up the dialog and keeps its OK button in step with the input: a change in any of the three
 * fields runs onTextChanged(), which decides anew from all of them. The caller reads the ports
 * through port() and sslPort().
 */
#include "caddipaddrdlg.h"

#include "cportvalidator.h"

namespace {

int fieldNumber(const QLineEdit *edit)
{
    bool ok = false;
    // Base 10 is fixed, so "010" is ten and "0x10" is no number; a value beyond the int range
    // fails too and gives 0.
    const int number = edit->text().toInt(&ok, 10);
    return ok ? number : 0;
}

uint fieldPort(const QLineEdit *edit)
{
    bool ok = false;
    const uint number = edit->text().toUInt(&ok, 10);
    return ok ? number : 0;
}

} // namespace

CAddIpAddrDlg::CAddIpAddrDlg(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setupUi(this);

    setWindowTitle(tr("Add Server"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    m_description->setText(tr("Adds a RYX server manually"));
    m_description->setStyleSheet(QStringLiteral("border: native;"));
    m_ipAddrLabel->setText(tr("Name or IP address"));
    m_portLabel->setText(tr("RYX port"));
    m_sslPortLabel->setText(tr("Encrypted RYX port"));

    // Room for a whole IPv6 address or a host name with its domain: the
    // dialog opens at its minimum size.
    m_ipAddrEdit->setMinimumWidth(
        m_ipAddrEdit->fontMetrics().horizontalAdvance(QStringLiteral("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ")));
    // 0 is within the range, since one of the two ports may be left unused. A validator checks
    // typing, not a text set with setText().
    m_portEdit->setValidator(new CPortValidator(0, 65535, this));
    m_sslPortEdit->setValidator(new CPortValidator(0, 65535, this));

    m_okButton->setText(tr("OK"));
    m_cancelButton->setText(tr("Cancel"));

    connect(m_ipAddrEdit, &QLineEdit::textChanged, this, &CAddIpAddrDlg::onTextChanged);
    connect(m_portEdit, &QLineEdit::textChanged, this, &CAddIpAddrDlg::onTextChanged);
    connect(m_sslPortEdit, &QLineEdit::textChanged, this, &CAddIpAddrDlg::onTextChanged);
}

int CAddIpAddrDlg::port() const
{
    return fieldNumber(m_portEdit);
}

int CAddIpAddrDlg::sslPort() const
{
    return fieldNumber(m_sslPortEdit);
}

void CAddIpAddrDlg::onTextChanged(const QString &)
{
    if (m_ipAddrEdit->text().isEmpty() || (m_portEdit->text().isEmpty() && m_sslPortEdit->text().isEmpty())) {
        m_okButton->setEnabled(false);
        return;
    }
    // The bitwise or is non-zero when at least one port is: "0" with "9443" enables OK, "0" with
    // an empty field does not.
    m_okButton->setEnabled((fieldPort(m_portEdit) | fieldPort(m_sslPortEdit)) != 0);
}
