#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/FirmwareFolder.h"
#include "link/Discovery.h"
#include "link/PermissionRule.h"
#include "serial/SerialPort.h"
#include "serial/WatchedProbePort.h"

class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QResizeEvent;
class QTimer;
class TBoot;

// The main window: owns the serial port for the whole run, looks for the instrument from the
// start, and on Download lends the port to the boot loader dialog.
class TForm1 : public QWidget, public qx::DiscoveryView {
    Q_OBJECT

  public:
    // The search probes namedPorts (the command line's --port, in the order given) when there
    // are any, otherwise the system's list (lister in place of it, in tests).
    explicit TForm1(TBoot& boot, qx::PortLister lister = qx::PortLister(),
                    qx::DevicePath devicePath = qx::DevicePath(),
                    std::vector<std::string> namedPorts = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // The download prompt's texts.
    static const QString kPromptCaption;
    static const QString kPromptText;

    void FormCreate();  // (re)starts the search: Download disabled until the instrument answers
    void Timer1Find();
    void DownloadButtonClick();

    // Where Download reads QX.hex and QX.eep: empty for the current directory. The title and
    // the tooltip show it. Both files are loaded from it at once, and the firmware line says
    // what they hold or why they cannot be sent.
    const QString& folder() const { return folder_; }
    void setFolder(const QString& folder);
    const qx::FolderFirmware& firmware() const { return firmware_; }
    // Reads from the folder a path names (the command line's, a dropped one); otherwise says
    // why in a box and keeps the folder it has. Returns whether it took the path's folder.
    bool openFolder(const QString& path);
    // The same for a path given as bytes (the command line's), also one in no encoding.
    bool openFolderBytes(const std::string& path);
    // A folder handed over by a second start of the program (bytes, as its command line gave
    // them): taken as a drop would be, and the window is raised. An empty path only raises it.
    void takeHandedFolder(const std::string& path);
    // Opens the folder chooser (ChooseButton), not waited for; a folder chosen is opened.
    void chooseFolder();

    // Open while the ports are kept closed for lack of permission, another program's hold or a
    // stale lock file (see portOpened), else null.
    QMessageBox* permissionNotice() const;

    // Ends the program as closing this window does (on SIGTERM, SIGHUP, SIGINT): a download in
    // progress is abandoned as closing its dialog abandons it, nothing more is written, every
    // window closes, the port is closed (its lock released) and the event loop ends.
    void closeProgram();

    // The controls, under their form names.
    QPushButton* DownloadButton;
    QComboBox* Ports;
    QCheckBox* SendBoot;
    QLineEdit* CName;
    QTimer* Timer1;  // 200 ms probe ticks
    // Below Download: what the search is doing, and the firmware Download would send, with the
    // button that chooses its folder.
    QLabel* SearchStatus;
    QLabel* FirmwareStatus;
    QPushButton* ChooseButton;
    qx::SerialPort VaComm1;

  signals:
    void instrumentReady();  // found: Download is enabled

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void ComPortRxChar(qx::SerialPort& Sender, int Count);
    void FormClose();
    bool confirmDownload();
    void portLostWhileIdle();
    void checkAndDownload();
    void showOpenError();
    void showInstrumentLost(const QString& port);
    void showSearch();
    void showFirmware();
    void placeOnScreen();
    QString shownName(const std::string& name) const;  // in the port field and the list
    void portOpened(const qx::SerialError* failure);
    void checkPermissions();
    void showPermissionNotice();
    void showSkipped(const QString& reason);  // a port that cannot run the line's speed

    // qx::DiscoveryView
    void showPortName(const std::string& name) override;
    void startProbeTimer() override;
    void stopProbeTimer() override;
    void instrumentFound() override;

    TBoot& Boot;
    const std::vector<std::string> namedPorts_;
    qx::WatchedProbePort probePort_;  // VaComm1, with every open's outcome told to portOpened
    qx::Discovery discovery_;
    std::string probing_;
    std::vector<std::string> missingPorts_;  // named ports found not to exist, by their last open
    qx::PermissionRule permissions_{!namedPorts_.empty()};  // what the passes tell of them
    std::vector<std::string> noticePorts_;                  // the ports the notice names
    QPointer<QMessageBox> permissionNotice_;
    qx::SkippedPorts skipped_;           // ports that cannot run the speed, left out
    QPointer<QMessageBox> speedNotice_;  // says which, once each
    bool downloading_ = false;
    bool asking_ = false;                     // from Download's check to the dialog's end
    std::optional<std::string> handedLater_;  // a folder handed over meanwhile
    void useFolder(const QString& folder, const std::string& bytes);
    QString folder_;
    std::string folderBytes_;  // what is opened: folder_ cannot carry a name in no encoding
    qx::FolderFirmware firmware_;
};

namespace qx {

// Where a window whose frame would be `wanted` goes on a screen of `available`: where it is
// when it fits, otherwise centred (its top left kept on the screen if it is larger).
QPoint windowPosition(const QRect& wanted, const QRect& available);

}  // namespace qx
