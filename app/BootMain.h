#pragma once

#include <QString>
#include <QWidget>

#include "link/Discovery.h"
#include "serial/SerialPort.h"

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLineEdit;
class QPushButton;
class QTimer;
class TBoot;

// The main window: owns the serial port for the whole run, looks for the instrument from the
// start, and on Download lends the port to the boot loader dialog.
class TForm1 : public QWidget, public qx::DiscoveryView {
    Q_OBJECT

  public:
    explicit TForm1(TBoot& boot, qx::PortLister lister = qx::PortLister(),
                    qx::DevicePath devicePath = qx::DevicePath(), QWidget* parent = nullptr);
    ~TForm1() override;

    // The download prompt's texts.
    static const QString kPromptCaption;
    static const QString kPromptText;

    void FormCreate();  // (re)starts the search: Download disabled until the instrument answers
    void Timer1Find();
    void DownloadButtonClick();

    // The controls, under their form names.
    QPushButton* DownloadButton;
    QComboBox* Ports;
    QCheckBox* SendBoot;
    QLineEdit* CName;
    QTimer* Timer1;  // 200 ms probe ticks
    qx::SerialPort VaComm1;

  signals:
    void instrumentReady();  // found: Download is enabled

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void ComPortRxChar(qx::SerialPort& Sender, int Count);
    void FormClose();
    bool confirmDownload();
    void portLostWhileIdle();

    // qx::DiscoveryView
    void showPortName(const std::string& name) override;
    void startProbeTimer() override;
    void stopProbeTimer() override;
    void instrumentFound() override;

    TBoot& Boot;
    qx::Discovery discovery_;
    bool downloading_ = false;
};
