#include "app/BootLoader.h"

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <variant>

#include "app/FormLayout.h"
#include "controls/NumEdit.h"
#include "link/DevicePath.h"
#include "link/ReplyText.h"
#include "serial/ErrorReporter.h"
#include "serial/FileNames.h"
#include "serial/Guarded.h"
#include "serial/SerialPort.h"

namespace {

using qx::kSkyBlue;
using qx::place;
const QColor kAlarmRed(160, 0, 0);  // legible on the sky blue, which no palette changes

// Black on a light background, white on a dark one: the platform's text colour is chosen for
// its own backgrounds, and a dark theme's light text all but vanishes on the sky blue.
QColor textOn(const QColor& background) {
    return background.lightness() >= 128 ? QColor(Qt::black) : QColor(Qt::white);
}

QFont pixelFont(const char* family, int pixels) {
    QFont font(QString::fromLatin1(family));
    font.setStyleHint(QFont::SansSerif);  // stands in where the family is not installed
    font.setPixelSize(pixels);
    return font;
}

// Room kept between the status and the dialog's right edge, and above the progress bar.
constexpr int kStatusRightMargin = 16;
constexpr int kStatusGap = 4;

// The text as it fits into lines of at most width pixels: unchanged when one line holds it,
// otherwise broken at word boundaries into at most maxLines, the last one elided.
QString fittedLines(const QString& text, const QFont& font, int width, int maxLines) {
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) <= width) {
        return text;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (static_cast<int>(lines.size()) == maxLines - 1) {
            const QString rest = text.mid(line.textStart()).trimmed();
            lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

TBoot::TBoot(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      driver_(new qx::DownloadDriver(*this, this)) {
    setObjectName(QStringLiteral("Boot"));
    setWindowTitle(QStringLiteral("Boot Loader V3.0"));
    setFixedSize(373, 135);
    move(592, 122);
    setFont(pixelFont("MS Sans Serif", 11));
    QPalette sky = palette();
    sky.setColor(QPalette::Window, kSkyBlue);
    sky.setColor(QPalette::WindowText, textOn(kSkyBlue));
    setPalette(sky);
    setAutoFillBackground(true);
    createStatusLine();
    createProgressLine();
    createHiddenFields();
    setStatus(QString());
    wireDriver();
}

// The status and what the user acts on: Close, and the percentage sign beside the bar.
void TBoot::createStatusLine() {
    Status = new QLabel(this);
    Status->setObjectName(QStringLiteral("Status"));
    Status->move(44, 16);
    Status->setFont(pixelFont("Arial", 16));
    QPalette face = Status->palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    face.setColor(QPalette::WindowText, textOn(face.color(QPalette::Button)));
    Status->setPalette(face);
    Status->setAutoFillBackground(true);
    Status->setTextFormat(Qt::PlainText);

    Label1 = new QLabel(QStringLiteral("%"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(335, 63);
    Label1->setFont(pixelFont("MS Sans Serif", 19));
    Label1->adjustSize();

    CloseButton =
        place(new QPushButton(QStringLiteral("Close"), this), "CloseButton", 128, 102, 75, 25);
    CloseButton->setDefault(true);

    Percent = place(new TNumEdit(this), "Percent", 296, 64, 33, 21);
    Percent->setReadOnly(true);
    Percent->setFrame(false);
    Percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Percent->setFocusPolicy(Qt::NoFocus);
    Percent->setFont(pixelFont("Arial", 16));
    QPalette field = Percent->palette();
    field.setColor(QPalette::Base, kSkyBlue);
    field.setColor(QPalette::Text, textOn(kSkyBlue));
    Percent->setPalette(field);
    Percent->setDecimals(0);
    Percent->setText(QStringLiteral("0"));
}

// The bar, its percentage, and the line of unexpected replies under it.
void TBoot::createProgressLine() {
    Progress = place(new QProgressBar(this), "Progress", 16, 64, 257, 16);
    Progress->setRange(0, 100);
    Progress->setValue(0);
    Progress->setTextVisible(false);

    Replies = place(new QLabel(this), "Replies", 16, 86, width() - 16 - kStatusRightMargin, 15);
    Replies->setTextFormat(Qt::PlainText);  // a reply is never markup
    QPalette alarm = Replies->palette();
    alarm.setColor(QPalette::WindowText, kAlarmRed);
    Replies->setPalette(alarm);
    Replies->hide();
}

// The form's hidden fields: the weighted retries and the state number.
void TBoot::createHiddenFields() {
    Retries = place(new TNumEdit(this), "Retries", 308, 106, 45, 21);
    Retries->setDecimals(1);
    Retries->hide();

    Edit1 = place(new QLineEdit(this), "Edit1", 16, 104, 41, 21);
    Edit1->setFocusPolicy(Qt::NoFocus);
    Edit1->hide();
}

// The driver's timers under their form names, its loss of the port, and Close.
void TBoot::wireDriver() {
    Timer1 = driver_->stepTimer();
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer2 = driver_->replyTimer();
    Timer2->setObjectName(QStringLiteral("Timer2"));

    connect(driver_, &qx::DownloadDriver::connectionLost, this,
            [this] { qx::guarded([this] { LinkLost(); }); });
    connect(CloseButton, &QPushButton::clicked, this,
            [this] { qx::guarded([this] { CloseButtonClick(); }); });
}

TBoot::~TBoot() = default;

int TBoot::StartLoading(qx::SerialPort& Link, bool SendBoot, const qx::Firmware& Checked) {
    portName_ = Link.deviceName();
    try {
        driver_->start(Link, Checked, SendBoot);
    } catch (const std::invalid_argument& e) {
        showLoadError(QString::fromStdString(e.what()), QString());
        return kCancelResult;
    }
    exec();
    return kCancelResult;
}

void TBoot::done(int result) {
    qx::guarded([this] { FormClose(); });
    QDialog::done(result);
}

void TBoot::keyPressEvent(QKeyEvent* event) {
    // No Cancel button: Escape must not drop a download half-way (the title bar still closes);
    // once it has ended, Escape closes as Close does.
    if (event->key() == Qt::Key_Escape && !downloadEnded()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TBoot::CloseButtonClick() {
    close();
}

void TBoot::FormClose() {
    driver_->stop(qx::DownloadDriver::Pending::Discard);
    forgetDownload();
}

bool TBoot::downloadEnded() const {
    return ended_ != qx::DownloadEnd::None;
}

void TBoot::forgetDownload() {
    ended_ = qx::DownloadEnd::None;
    unexpected_ = 0;
    latestUnexpected_.clear();
    Replies->clear();
    Replies->setToolTip(QString());
    Replies->hide();
}

void TBoot::LinkLost() {
    emit connectionLost();  // the main window takes the port back to search with it
}

void TBoot::showLoadError(const QString& text, const QString& folder) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Open Error"), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("OpenError"));
    box.setTextFormat(Qt::PlainText);  // a file or folder name is never markup
    if (!folder.isEmpty()) {
        box.setInformativeText(QStringLiteral("Looked in ") + folder);
    }
    box.exec();
}

// --- DownloadView ----------------------------------------------------------------------------

void TBoot::setStatus(const QString& text) {
    // Sized to its text, as designed, while the text fits the dialog; a longer one is broken
    // into the lines that fit above the progress bar, and the whole of it goes to the tooltip.
    const int width = this->width() - Status->x() - kStatusRightMargin;
    const int lines = std::max(
        1, (Progress->y() - kStatusGap - Status->y()) / QFontMetrics(Status->font()).lineSpacing());
    const QString shown = fittedLines(text, Status->font(), width, lines);
    Status->setText(shown);
    Status->setToolTip(shown == text ? QString() : text);
    Status->adjustSize();
    if (text.isEmpty()) {
        Status->resize(0, Status->height());  // nothing to show, not even its background
    }
}

void TBoot::on(const qx::DownloadEvent& event) {
    if (const std::optional<std::string> status = qx::statusOf(event)) {
        setStatus(QString::fromStdString(*status));
    }
    if (std::holds_alternative<qx::event::Waiting>(event)) {
        forgetDownload();
        showProgress({0.0, 0});
        Retries->setValue(0.0);
    } else if (const auto* entered = std::get_if<qx::event::StateEntered>(&event)) {
        Edit1->setText(QString::number(entered->state));
    } else if (const auto* started = std::get_if<qx::event::PageStarted>(&event)) {
        CloseButton->setEnabled(false);
        showProgress(qx::progressOf(started->at));
    } else if (const auto* writing = std::get_if<qx::event::PageWriting>(&event)) {
        showProgress(qx::progressOf(writing->at));
    } else if (const auto* restarted = std::get_if<qx::event::Restarted>(&event)) {
        Retries->setValue(restarted->counts.retries);
        // The page has just been begun again, which disabled Close; a run of restarts is said,
        // and the user may give up.
        if (restarted->inRow >= qx::kRetryingSaidAfter) {
            CloseButton->setEnabled(true);
        }
    } else if (const auto* unexpected = std::get_if<qx::event::Unexpected>(&event)) {
        showUnexpected(qx::unexpectedResponse(unexpected->line, unexpected->length));
    } else if (const auto* ended = std::get_if<qx::event::Ended>(&event)) {
        showEnd(*ended);
    }
}

void TBoot::showEnd(const qx::event::Ended& ended) {
    ended_ = ended.end;
    CloseButton->setEnabled(true);
    switch (ended.end) {
        case qx::DownloadEnd::Programmed:
            showProgress({100.0, 100});
            Replies->hide();
            emit downloadFinished();
            break;
        case qx::DownloadEnd::GaveUp:
            emit downloadStopped();
            break;
        case qx::DownloadEnd::Lost:
            // The status stays short; the box says what happened, where. A device that leaves
            // once it has both finish frames has been programmed: no error.
            qx::reportError(qx::lostConnectionText(qx::userPortName(portName_), ended.lost));
            break;
        case qx::DownloadEnd::None:
        case qx::DownloadEnd::Interrupted:
            break;
    }
}

void TBoot::showProgress(const qx::Progress& progress) {
    Percent->setValue(progress.percent);
    Progress->setValue(progress.bar);
}

void TBoot::showUnexpected(const std::string& message) {
    // Said inside the dialog: a box would stay on top of the end, whatever it is.
    ++unexpected_;
    latestUnexpected_ = message;
    if (!repliesPending_) {
        repliesPending_ = true;
        QTimer::singleShot(0, this, [this] { qx::guarded([this] { showReplies(); }); });
    }
}

void TBoot::showReplies() {
    repliesPending_ = false;
    if (unexpected_ == 0 || ended_ == qx::DownloadEnd::Programmed) {
        return;  // closed meanwhile, or every page acknowledged: the success reads as one
    }
    const QString reply = QString::fromStdString(latestUnexpected_);
    const QString count = QStringLiteral(" (%1)").arg(unexpected_);
    const QFontMetrics metrics(Replies->font());
    const QString shown = metrics.elidedText(reply, Qt::ElideMiddle,
                                             Replies->width() - metrics.horizontalAdvance(count)) +
                          count;
    Replies->setText(shown);
    Replies->setToolTip(shown == reply + count ? QString() : reply + count);
    Replies->show();
}
