#include "app/BootMain.h"

#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFont>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "app/BootLoader.h"
#include "app/FirmwareFolder.h"
#include "serial/FileNames.h"
#include "serial/Guarded.h"
#include "serial/PortList.h"

namespace {

const QColor kSkyBlue(166, 202, 240);
const QString kCaption = QStringLiteral("QX Booter V3.0");

template <typename Widget>
Widget* place(Widget* widget, const char* name, int x, int y, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, width, height);
    return widget;
}

// Marks a download as running for as long as the dialog has the port, however it ends.
class DownloadScope {
  public:
    explicit DownloadScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~DownloadScope() { flag_ = false; }
    DownloadScope(const DownloadScope&) = delete;
    DownloadScope& operator=(const DownloadScope&) = delete;

  private:
    bool& flag_;
};

// The ports the search probes: those named, in the order given, or else the system's list.
qx::PortLister portsToProbe(const std::vector<std::string>& named, qx::PortLister system) {
    if (!named.empty()) {
        return [named] { return named; };
    }
    return system ? std::move(system) : qx::PortLister(qx::currentSystemPortNames);
}

}  // namespace

const QString TForm1::kPromptCaption = QStringLiteral("Firmware Update");
const QString TForm1::kPromptText =
    QStringLiteral("Reset QX then Press OK to proceed or Cancel to quit");

TForm1::TForm1(TBoot& boot, qx::PortLister lister, qx::DevicePath devicePath,
               std::vector<std::string> namedPorts, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      Boot(boot),
      namedPorts_(std::move(namedPorts)),
      probePort_(VaComm1, [this](const qx::SerialError* failure) { portOpened(failure); }),
      discovery_(probePort_, *this, portsToProbe(namedPorts_, std::move(lister)),
                 devicePath ? std::move(devicePath) : qx::DevicePath(qx::devicePathFor)) {
    setObjectName(QStringLiteral("Form1"));
    probePort_.setHoldOpen(!namedPorts_.empty());  // the system's list: no other device is held
    setFolder(QString());
    setAcceptDrops(true);  // a folder or one of its HEX files, to read from
    resize(217, 135);
    move(548, 250);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    QPalette sky = palette();
    sky.setColor(QPalette::Window, kSkyBlue);
    setPalette(sky);
    setAutoFillBackground(true);

    DownloadButton =
        place(new QPushButton(QStringLiteral("Download"), this), "DownloadButton", 56, 56, 75, 25);
    DownloadButton->setDefault(true);
    DownloadButton->setEnabled(false);

    Ports = place(new QComboBox(this), "Ports", 56, 16, 73, 21);
    Ports->setPlaceholderText(QStringLiteral("Ports"));
    Ports->setFocusPolicy(Qt::NoFocus);
    Ports->hide();

    SendBoot = place(new QCheckBox(QStringLiteral("Send Boot"), this), "SendBoot", 64, 96, 81, 17);
    SendBoot->setChecked(false);
    SendBoot->hide();

    CName = place(new QLineEdit(this), "CName", 64, 16, 65, 21);
    CName->setReadOnly(true);
    CName->setFocusPolicy(Qt::NoFocus);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(qx::kProbeIntervalMs);
    Timer1->setTimerType(Qt::PreciseTimer);

    VaComm1.setObjectName(QStringLiteral("VaComm1"));

    connect(Timer1, &QTimer::timeout, this, [this] { qx::guarded([this] { Timer1Find(); }); });
    connect(DownloadButton, &QPushButton::clicked, this,
            [this] { qx::guarded([this] { DownloadButtonClick(); }); });
    connect(&VaComm1, &qx::SerialPort::portLost, this,
            [this] { qx::guarded([this] { portLostWhileIdle(); }); });
    connect(&Boot, &TBoot::connectionLost, this, [this] { qx::guarded([this] { FormCreate(); }); });

    FormCreate();
}

TForm1::~TForm1() {
    VaComm1.clearReceiveHandler();
}

void TForm1::FormCreate() {
    DownloadButton->setEnabled(false);
    VaComm1.setReceiveHandler([this](qx::SerialPort& sender, int count) {
        qx::guarded([&] { ComPortRxChar(sender, count); });
    });
    discovery_.startPass();
}

void TForm1::Timer1Find() {
    discovery_.probeStep();
}

void TForm1::ComPortRxChar(qx::SerialPort& Sender, int Count) {
    qx::Bytes bytes;
    std::uint8_t byte = 0;
    for (int i = 0; i < Count && Sender.readByte(byte); ++i) {
        bytes.push_back(byte);
    }
    discovery_.received(bytes);
}

void TForm1::DownloadButtonClick() {
    if (!DownloadButton->isEnabled() || !confirmDownload()) {
        return;
    }
    // The prompt runs its own event loop: the instrument may have gone meanwhile.
    if (!discovery_.finished() || !VaComm1.isOpen()) {
        return;
    }
    VaComm1.clearReceiveHandler();  // from now on only the dialog listens
    VaComm1.purge(qx::Direction::Both);
    const DownloadScope scope(downloading_);
    Boot.StartLoading(VaComm1, 1, SendBoot->isChecked(),
                      qx::firmwareFile(folder_, qx::kFlashFileName),
                      qx::firmwareFile(folder_, qx::kEepromFileName));
}

void TForm1::setFolder(const QString& folder) {
    folder_ = folder;
    // The title keeps the client area as designed and is seen in the window list too; it has
    // room for the folder's name only, so the tooltip holds the whole path.
    setWindowTitle(qx::captionWithFolder(kCaption, folder_));
    setToolTip(qx::readFromText(folder_));
}

bool TForm1::openFolder(const QString& path) {
    const qx::FolderChoice choice = qx::folderNamedBy(path);
    if (!choice.problem.isEmpty()) {
        // Modal for this window only, and not waited for: the search goes on behind it.
        auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationName(),
                                    choice.problem, QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("FolderError"));
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(qx::readFromText(folder_));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return false;
    }
    setFolder(choice.folder);
    return true;
}

bool TForm1::confirmDownload() {
    QMessageBox box(QMessageBox::NoIcon, kPromptCaption, kPromptText,
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setObjectName(QStringLiteral("FirmwareUpdate"));
    return box.exec() == QMessageBox::Ok;
}

void TForm1::portLostWhileIdle() {
    // During a download the dialog reports the loss and hands the port back; while probing,
    // a vanished port is simply the next one's turn.
    if (!downloading_ && discovery_.finished()) {
        FormCreate();
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    qx::guarded([this] { FormClose(); });
    event->accept();
}

void TForm1::FormClose() {
    Timer1->stop();
    VaComm1.clearReceiveHandler();
    VaComm1.close();
}

// --- Ports kept closed for lack of permission ------------------------------------------------

QMessageBox* TForm1::permissionNotice() const {
    return permissionNotice_;
}

void TForm1::portOpened(const qx::SerialError* failure) {
    if (failure == nullptr) {
        permissions_.opened();
        // The system's ports: one that opens ends "none could be opened". Named ports: the
        // one that was refused now opens.
        if (permissionNotice_ &&
            (namedPorts_.empty() ||
             std::find(noticePorts_.begin(), noticePorts_.end(), probing_) != noticePorts_.end())) {
            permissionNotice_->close();
        }
        return;
    }
    if (qx::lacksPermission(*failure)) {
        permissions_.denied(probing_, failure->reason());
    } else {
        permissions_.failed();
    }
}

void TForm1::checkPermissions() {
    std::vector<std::string> denied = permissions_.passEnded();
    if (!denied.empty()) {
        noticePorts_ = std::move(denied);
        showPermissionNotice();
    }
}

void TForm1::showPermissionNotice() {
    constexpr qsizetype kPortsNamed = 4;  // the system may list dozens (ttyS0 to ttyS31)
    QStringList ports;
    for (const std::string& port : noticePorts_) {
        ports.append(qx::fileNameText(port));
    }
    QString named = ports.mid(0, kPortsNamed).join(QStringLiteral(", "));
    if (ports.size() > kPortsNamed) {
        named += QStringLiteral(" and %1 more").arg(ports.size() - kPortsNamed);
    }
    // Not modal, and not waited for: the search goes on behind it, and Download stays usable.
    auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationName(),
                                QStringLiteral("Cannot open %1: %2")
                                    .arg(named, QString::fromStdString(permissions_.reason())),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("PermissionNotice"));
    box->setTextFormat(Qt::PlainText);  // a name given on the command line is never markup
    QString advice = QString::fromStdString(qx::permissionAdvice());
    if (!advice.isEmpty()) {
        advice[0] = advice[0].toUpper();
        advice += QLatin1Char('.');
    }
    box->setInformativeText(advice);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    permissionNotice_ = box;
}

void TForm1::closeProgram() {
    // The dialog first: it lets go of the port before the port is closed under it.
    if (Boot.isVisible()) {
        Boot.done(QDialog::Rejected);
    }
    close();
    // Also the prompt or a box whose own loop holds a click handler: each returns as if the
    // user had closed it, and the nested loops end with the main one.
    QApplication::closeAllWindows();
    QApplication::quit();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // Download is the default button: Enter presses it wherever the focus is.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        DownloadButton->isEnabled() && !DownloadButton->isHidden()) {
        event->accept();
        DownloadButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    const QString path = qx::droppedPath(*event->mimeData());
    if (!path.isEmpty() && qx::folderNamedBy(path).problem.isEmpty()) {
        event->acceptProposedAction();
    }
}

void TForm1::dropEvent(QDropEvent* event) {
    const QString path = qx::droppedPath(*event->mimeData());
    if (!path.isEmpty()) {
        event->acceptProposedAction();
        qx::guarded([&] { openFolder(path); });
    }
}

// --- DiscoveryView ---------------------------------------------------------------------------

QString TForm1::shownName(const std::string& name) const {
    // The system's list holds what is opened (/dev/ttyUSB0); the field is narrow and shows the
    // port's name (ttyUSB0, COM4). A port the user named is shown as the user wrote it.
    return qx::fileNameText(namedPorts_.empty() ? qx::portNameOf(name) : name);
}

void TForm1::showPortName(const std::string& name) {
    probing_ = name;  // shown just before it is opened
    CName->setText(shownName(name));
}

void TForm1::startProbeTimer() {
    // Called at the start of every pass, when the list has just been read afresh.
    checkPermissions();  // of the pass that ended
    permissions_.passStarted(discovery_.Ports().size());
    QStringList names;
    for (const std::string& name : discovery_.Ports()) {
        names.append(shownName(name));
    }
    Ports->clear();
    Ports->addItems(names);
    Timer1->start();
}

void TForm1::stopProbeTimer() {
    Timer1->stop();
}

void TForm1::instrumentFound() {
    showPortName(discovery_.foundPort());
    DownloadButton->setEnabled(true);
    emit instrumentReady();
}
