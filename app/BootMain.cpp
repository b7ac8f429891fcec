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
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <utility>

#include "app/BootLoader.h"
#include "app/FirmwareFolder.h"
#include "app/FormLayout.h"
#include "link/DevicePath.h"
#include "serial/FileNames.h"
#include "serial/Guarded.h"
#include "serial/PortList.h"

namespace {

using qx::kSkyBlue;
using qx::place;
const QColor kProblemRed(150, 0, 0);  // readable on the sky blue, as black is
const QString kCaption = QStringLiteral("QX Booter V3.0");
// Where the window has always opened, and the room its frame takes (title bar and borders), not
// known before it is shown.
const QPoint kDesignedPosition(548, 250);
const QSize kFrameAllowance(10, 40);

// A line of status: one line, cut at its end where the window is too narrow, the whole text
// then in its tooltip. text() stays the whole text.
class StatusLine : public QLabel {
  public:
    explicit StatusLine(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

    void updateTip() {
        setToolTip(fontMetrics().horizontalAdvance(text()) > contentsRect().width() ? text()
                                                                                    : QString());
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        style()->drawItemText(
            &painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
            fontMetrics().elidedText(text(), Qt::ElideRight, area.width()), foregroundRole());
    }
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        updateTip();
    }
};

void say(QLabel* line, const QString& text, const QColor& colour = Qt::black) {
    // Said again on every pass of the search: only a change is worth a new layout and a repaint.
    if (line->palette().color(QPalette::WindowText) != colour) {
        QPalette ink = line->palette();
        ink.setColor(QPalette::WindowText, colour);  // the window is sky blue in every theme
        line->setPalette(ink);
    }
    if (line->text() != text) {
        line->setText(text);
        static_cast<StatusLine*>(line)->updateTip();
    }
}

QString joinedNames(const std::vector<std::string>& names,
                    const std::function<QString(const std::string&)>& shown) {
    QStringList list;
    for (const std::string& name : names) {
        list.append(shown(name));
    }
    return list.join(QStringLiteral(", "));
}

// Sets a flag for as long as it is in scope, however the scope ends (a download running while
// the dialog has the port; the firmware checked, asked for and sent).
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
      discovery_(
          probePort_, *this,
          [this, ports = portsToProbe(namedPorts_, std::move(lister))] {
              return skipped_.usable(ports());
          },
          devicePath ? std::move(devicePath) : qx::DevicePath(qx::devicePathFor)) {
    setObjectName(QStringLiteral("Form1"));
    probePort_.setHoldOpen(!namedPorts_.empty());  // the system's list: no other device is held
    setAcceptDrops(true);                          // a folder or one of its HEX files, to read from
    resize(340, 150);  // the designed 217 x 135, widened and lengthened for the status lines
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

    // Wide enough for /dev/ttyUSB0; a longer name is cut in its middle, whole in the tooltip.
    CName = place(new QLineEdit(this), "CName", 64, 16, 121, 21);
    CName->setReadOnly(true);
    CName->setFocusPolicy(Qt::NoFocus);

    // Their widths follow the window's (resizeEvent).
    SearchStatus = place(new StatusLine(this), "SearchStatus", 8, 90, 324, 17);
    FirmwareStatus = place(new StatusLine(this), "FirmwareStatus", 8, 116, 240, 17);
    ChooseButton = place(new QPushButton(QStringLiteral("Choose\u2026"), this), "ChooseButton", 257,
                         112, 75, 25);
    ChooseButton->setAutoDefault(false);  // Enter stays Download's
    ChooseButton->setToolTip(QStringLiteral("Choose the folder that holds %1 and %2")
                                 .arg(qx::kFlashFileName, qx::kEepromFileName));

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
    connect(ChooseButton, &QPushButton::clicked, this,
            [this] { qx::guarded([this] { chooseFolder(); }); });

    setFolder(QString());
    placeOnScreen();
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
    if (!DownloadButton->isEnabled()) {
        return;
    }
    {
        const DownloadScope asking(asking_);
        checkAndDownload();
    }
    // A folder handed over meanwhile is taken now, once the images checked have been sent.
    if (handedLater_) {
        const std::string path = std::move(*handedLater_);
        handedLater_.reset();
        openFolderBytes(path);
    }
}

void TForm1::checkAndDownload() {
    // Read again: the files may have changed since the folder was chosen. A file that fails is
    // said now, before the user resets the instrument for nothing.
    firmware_.load(folderBytes_);
    showFirmware();
    if (!firmware_.loaded()) {
        showOpenError();
        return;
    }
    const QString port = qx::fileNameText(discovery_.foundPort());
    if (!confirmDownload()) {
        return;
    }
    // The prompt runs its own event loop: the instrument may have gone meanwhile.
    if (!discovery_.finished() || !VaComm1.isOpen()) {
        showInstrumentLost(port);
        return;
    }
    VaComm1.clearReceiveHandler();  // from now on only the dialog listens
    VaComm1.purge(qx::Direction::Both);
    const DownloadScope scope(downloading_);
    Boot.StartLoading(VaComm1, SendBoot->isChecked(), firmware_.firmware());  // as checked
}

void TForm1::setFolder(const QString& folder) {
    useFolder(folder, qx::fileNameBytes(folder));
}

void TForm1::useFolder(const QString& folder, const std::string& bytes) {
    folder_ = folder;
    folderBytes_ = bytes;
    // The title keeps the client area as designed and is seen in the window list too; it has
    // room for the folder's name only, so the tooltip holds the whole path.
    setWindowTitle(qx::captionWithFolder(kCaption, folder_));
    setToolTip(qx::readFromText(folder_));
    firmware_.load(folderBytes_);
    showFirmware();
}

void TForm1::takeHandedFolder(const std::string& path) {
    if (asking_ && !path.empty()) {
        handedLater_ = path;  // the prompt and the download keep the firmware they checked
    } else if (!path.empty()) {
        openFolderBytes(path);
    }
    if (isMinimized()) {
        showNormal();
    }
    raise();
    activateWindow();
}

void TForm1::chooseFolder() {
    auto* chooser = new QFileDialog(
        this, QStringLiteral("Folder with %1 and %2").arg(qx::kFlashFileName, qx::kEepromFileName),
        qx::shownFolder(folder_));
    chooser->setObjectName(QStringLiteral("ChooseFolder"));
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& path) { qx::guarded([&] { openFolder(path); }); });
    chooser->open();  // not waited for: the search goes on behind it
}

void TForm1::showFirmware() {
    say(FirmwareStatus, firmware_.summary(), firmware_.loaded() ? QColor(Qt::black) : kProblemRed);
    if (FirmwareStatus->toolTip().isEmpty()) {
        FirmwareStatus->setToolTip(qx::readFromText(folder_));
    }
}

void TForm1::showOpenError() {
    // As the dialog's own: the file as the folder holds it, the folder in full below.
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Open Error"), firmware_.problem(),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("OpenError"));
    box.setTextFormat(Qt::PlainText);  // a file or folder name is never markup
    box.setInformativeText(QStringLiteral("Looked in ") + firmware_.lookedIn());
    box.exec();
}

void TForm1::showInstrumentLost(const QString& port) {
    // Not waited for: the search that finds it again goes on behind it.
    auto* box = new QMessageBox(
        QMessageBox::Warning, QApplication::applicationName(),
        QStringLiteral("The instrument on %1 went away while the prompt was open; nothing was "
                       "sent.")
            .arg(port),
        QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("InstrumentLost"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        QStringLiteral("Download is enabled again once the instrument answers."));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TForm1::placeOnScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect wanted(kDesignedPosition, size() + kFrameAllowance);
    move(qx::windowPosition(wanted, screen->availableGeometry()));
}

bool TForm1::openFolder(const QString& path) {
    return openFolderBytes(qx::fileNameBytes(path));
}

bool TForm1::openFolderBytes(const std::string& path) {
    const qx::FolderChoice choice = qx::folderNamedByBytes(path);
    if (choice.problem) {
        // Modal for this window only, and not waited for: the search goes on behind it.
        auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationName(),
                                    *choice.problem, QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("FolderError"));
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(qx::readFromText(folder_));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return false;
    }
    useFolder(choice.folder, choice.bytes);
    return true;
}

bool TForm1::confirmDownload() {
    QMessageBox box(QMessageBox::NoIcon, kPromptCaption, kPromptText,
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setObjectName(QStringLiteral("FirmwareUpdate"));
    // Enter is OK and Escape Cancel in every button order: GNOME's puts Cancel first, where
    // the focus would make it the button Enter presses.
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    box.button(QMessageBox::Ok)->setFocus();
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
    if (!namedPorts_.empty()) {
        // A name the user gave that the system does not have is said, not searched in silence.
        const auto at = std::find(missingPorts_.begin(), missingPorts_.end(), probing_);
        const bool missing =
            failure != nullptr && failure->kind() == qx::SerialError::Kind::NotFound;
        if (missing && at == missingPorts_.end()) {
            missingPorts_.push_back(probing_);
            showSearch();
        } else if (!missing && at != missingPorts_.end()) {
            missingPorts_.erase(at);
            showSearch();
        }
    }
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
    if (failure->kind() == qx::SerialError::Kind::SpeedRefused) {
        permissions_.failed();
        if (skipped_.skip(probing_)) {
            showSkipped(QString::fromStdString(failure->reason()));
        }
    } else if (qx::keptFromUs(*failure)) {
        permissions_.denied(probing_, failure->reason(), qx::lacksPermission(*failure));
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
    QString advice =
        permissions_.forPermission() ? QString::fromStdString(qx::permissionAdvice()) : QString();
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

// Each port once, in one notice that grows: "ttyS0: cannot run at 500000 baud; skipped".
void TForm1::showSkipped(const QString& reason) {
    const QString line =
        shownName(probing_) + QStringLiteral(": ") + reason + QStringLiteral("; skipped");
    if (speedNotice_) {
        speedNotice_->setText(speedNotice_->text() + QLatin1Char('\n') + line);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, QApplication::applicationName(), line,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("SpeedNotice"));
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);  // the search goes on behind it
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    speedNotice_ = box;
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

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    constexpr int kMargin = 8;
    SearchStatus->resize(width() - 2 * kMargin, SearchStatus->height());
    ChooseButton->move(width() - kMargin - ChooseButton->width(), ChooseButton->y());
    FirmwareStatus->resize(ChooseButton->x() - 2 * kMargin, FirmwareStatus->height());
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
    if (!path.isEmpty() && !qx::folderNamedBy(path).problem) {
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
    return qx::fileNameText(namedPorts_.empty() ? qx::portNameOf(name) : qx::userPortName(name));
}

void TForm1::showPortName(const std::string& name) {
    probing_ = name;  // shown just before it is opened
    const QString shown = shownName(name);
    if (CName->toolTip() == shown && !CName->text().isEmpty()) {
        return;  // the same port as the last probe (one port searched): nothing to draw again
    }
    const int room = CName->contentsRect().width() - 8;  // inside the frame and text margins
    CName->setText(CName->fontMetrics().elidedText(shown, Qt::ElideMiddle, room));
    CName->setToolTip(shown);
}

void TForm1::showSearch() {
    const auto shown = [this](const std::string& name) { return shownName(name); };
    std::vector<std::string> rest;
    for (const std::string& port : discovery_.Ports()) {
        if (std::find(missingPorts_.begin(), missingPorts_.end(), port) == missingPorts_.end()) {
            rest.push_back(port);
        }
    }
    const QString probed = joinedNames(rest, shown);
    if (missingPorts_.empty()) {
        say(SearchStatus,
            discovery_.Ports().empty()
                ? QStringLiteral("No serial ports found; still looking \u2026")
                : QStringLiteral("Searching for the instrument on %1 \u2026").arg(probed));
        return;
    }
    const QString missing = joinedNames(missingPorts_, shown);
    say(SearchStatus,
        rest.empty() ? QStringLiteral("No such port: %1; still looking \u2026").arg(missing)
                     : QStringLiteral("No such port: %1; searching for the instrument on %2 \u2026")
                           .arg(missing, probed),
        kProblemRed);
}

void TForm1::startProbeTimer() {
    // Called at the start of every pass, when the list has just been read afresh.
    checkPermissions();  // of the pass that ended
    permissions_.passStarted(discovery_.Ports().size());
    QStringList names;
    for (const std::string& name : discovery_.Ports()) {
        names.append(shownName(name));
    }
    QStringList listed;
    for (int i = 0; i < Ports->count(); ++i) {
        listed.append(Ports->itemText(i));
    }
    if (listed != names) {
        Ports->clear();
        Ports->addItems(names);
    }
    showSearch();
    Timer1->start();
}

void TForm1::stopProbeTimer() {
    Timer1->stop();
}

void TForm1::instrumentFound() {
    showPortName(discovery_.foundPort());
    say(SearchStatus,
        QStringLiteral("Found the instrument on %1").arg(qx::fileNameText(discovery_.foundPort())));
    DownloadButton->setEnabled(true);
    emit instrumentReady();
}

namespace qx {

QPoint windowPosition(const QRect& wanted, const QRect& available) {
    if (available.contains(wanted)) {
        return wanted.topLeft();
    }
    return {available.left() + std::max(0, (available.width() - wanted.width()) / 2),
            available.top() + std::max(0, (available.height() - wanted.height()) / 2)};
}

}  // namespace qx
