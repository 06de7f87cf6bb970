/*
 * Runs the dialog that gathers an IPv4 address, a prefix length and a router. ask() builds it,
 * lets fillFromServer() load the fields, runs it and copies the values out before deleting it. The
 * field texts are the only state: getters parse them anew on each call. A changed address text
 * passes through setGenericPrefixLen() and then enableOKButton(), so callers must set the address
 * before the prefix length, or the classful default replaces their value.
 */
#include "csetipdlg.h"

#include "cipvalidator.h"
#include "ipaddresstext.h"
#include "snmpipconfig.h"

#include <core/records/addressutils.h>

#include <QApplication>
#include <QIntValidator>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFrame>

namespace {

bool isNonZeroIPv4(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol && address.toIPv4Address() != 0;
}

// The masked field shows each octet right-aligned in three places.
QString maskedText(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return QString();
    QString text = address.toString();
    CIpValidator().fixup(text);
    return text;
}

// ipv4FromText reads the octets in decimal ("010" is 10) and gives a null
// address for a blank octet, so a half-typed address never enables OK.
QHostAddress addressOfField(const QLineEdit *edit)
{
    return ipv4FromText(edit->text());
}

int addressFieldWidth(const QLineEdit &edit)
{
    QStyleOptionFrame option;
    option.initFrom(&edit);
    // The sample holds four full octets plus one spare space; the style then adds its own frame
    // and margins to that text size.
    const QSize text(edit.fontMetrics().horizontalAdvance(QStringLiteral("000.000.000.000 ")),
                     edit.fontMetrics().height());
    return edit.style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, &edit).width();
}

} // namespace

uint classfulPrefixLength(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return 8;
    const quint32 firstOctet = address.toIPv4Address() >> 24;
    if (firstOctet < 128)
        return 8;
    if (firstOctet < 192)
        return 16;
    if (firstOctet < 224)
        return 24;
    return 8;
}

CSetIpDlg::CSetIpDlg(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setupUi(this);

    setWindowTitle(tr("Set IP Address"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    // The full stop stays outside the translated text.
    m_description->setText(tr("Define the TCP/IP Parameters of the RYX Server") + QLatin1Char('.'));
    m_description->setStyleSheet(QStringLiteral("border: native;"));

    m_ipAddrLabel->setText(tr("IP address"));
    // A 0 in the mask permits a digit without requiring one, so blank octets can remain and the
    // getters have to refuse them.
    m_ipAddrEdit->setInputMask(QStringLiteral("000.000.000.000;"));
    m_ipAddrEdit->setValidator(new CIpValidator(this));
    // In this order: the prefix is reset before OK is judged.
    connect(m_ipAddrEdit, &QLineEdit::textChanged, this, &CSetIpDlg::setGenericPrefixLen);
    connect(m_ipAddrEdit, &QLineEdit::textChanged, this, qOverload<const QString &>(&CSetIpDlg::enableOKButton));

    m_netmaskLabel->setText(tr("Prefix length"));
    m_netmaskEdit->setValidator(new QIntValidator(1, 32, this));
    connect(m_netmaskEdit, &QLineEdit::textChanged, this, qOverload<const QString &>(&CSetIpDlg::enableOKButton));

    m_gwLabel->setText(tr("Router"));
    m_gwEdit->setInputMask(QStringLiteral("000.000.000.000"));
    m_gwEdit->setValidator(new CIpValidator(this));

    // The spacers beside them would otherwise squeeze the address fields
    // below one whole address, and the text scrolls.
    for (QLineEdit *edit : {m_ipAddrEdit, m_gwEdit})
        edit->setMinimumWidth(addressFieldWidth(*edit));

    m_okButton->setText(tr("OK"));
    m_cancelButton->setText(tr("Cancel"));
}

void CSetIpDlg::setIpAddress(const QHostAddress &address)
{
    m_ipAddrEdit->setText(maskedText(address));
}

QHostAddress CSetIpDlg::ipAddress() const
{
    return addressOfField(m_ipAddrEdit);
}

void CSetIpDlg::setGateway(const QHostAddress &address)
{
    m_gwEdit->setText(maskedText(address));
}

QHostAddress CSetIpDlg::gateway() const
{
    return addressOfField(m_gwEdit);
}

void CSetIpDlg::setPrefixLength(uint prefixLength)
{
    m_netmaskEdit->setText(QString::number(prefixLength));
}

int CSetIpDlg::prefixLength() const
{
    bool ok = false;
    const int length = m_netmaskEdit->text().toInt(&ok, 10);
    return ok ? length : 0;
}

QHostAddress CSetIpDlg::netmask() const
{
    const int length = prefixLength();
    // Tested before the cast, which would turn -1 into 4294967295.
    return length < 0 ? QHostAddress() : netmaskFromPrefixLength(unsigned(length));
}

void CSetIpDlg::setGenericPrefixLen(const QString &)
{
    setPrefixLength(classfulPrefixLength(ipAddress()));
}

void CSetIpDlg::enableOKButton(const QString &)
{
    enableOKButton();
}

void CSetIpDlg::enableOKButton()
{
    m_okButton->setEnabled(isNonZeroIPv4(ipAddress()) && isNonZeroIPv4(netmask()));
}

void CSetIpDlg::fillFromServer(const QHostAddress &serverAddress)
{
    // A copy, because the query may replace the address with the one the server reports.
    QHostAddress address = serverAddress;
    int prefixLength = 0;
    QHostAddress gateway;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    (void)snmpGetIpConfig(address, &prefixLength, &gateway);
    QApplication::restoreOverrideCursor();
    if (!address.isNull())
        setIpAddress(address);
    if (prefixLength != 0)
        setPrefixLength(uint(prefixLength));
    if (!gateway.isNull())
        setGateway(gateway);
    m_ipAddrEdit->selectAll();
    // textChanged is not emitted when a text stays the same, so the button's state is set here in
    // any case.
    enableOKButton();
    resize(sizeHint());
}

std::optional<CSetIpDlg::Choice> CSetIpDlg::ask(QWidget *parent, const QHostAddress &address)
{
    // exec() runs a nested event loop in which the parent may be destroyed and take the dialog
    // along. The QPointer is then null, and neither the fields nor delete may be touched.
    QPointer<CSetIpDlg> dialog = new CSetIpDlg(parent);
    dialog->fillFromServer(address);
    const int result = dialog->exec();
    if (!dialog)
        return std::nullopt;
    std::optional<Choice> choice;
    if (result == QDialog::Accepted)
        choice = Choice{dialog->ipAddress(), dialog->netmask(), dialog->gateway()};
    delete dialog;
    return choice;
}
