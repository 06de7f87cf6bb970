#pragma once

// The port settings dialog: Print-On-Demand, the plugin mode of a
// multi-function printer and the becomes-available tray message of one
// port. It only sets up its texts; the opener shows, fills and reads the
// groups (portpreferences.h).
//   CDevPrefDlg dialog(window);
//   const PortPreferenceGroups shown = fillPortPreferences(dialog, *port);

#include "ui_devprefdlg.h"

#include <QDialog>

class CDevPrefDlg : public QDialog, public Ui::DevPrefDlg
{
    Q_OBJECT

public:
    explicit CDevPrefDlg(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~CDevPrefDlg() override;
};
