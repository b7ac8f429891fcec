#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <string>

#include "download/DownloadMachine.h"
#include "download/Firmware.h"
#include "serial/DownloadDriver.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TNumEdit;

namespace qx {
class SerialPort;
}

// The modal dialog a download runs in. Created once, hidden, and reused: StartLoading takes
// the checked firmware, lends the main window's port to the download driver and shows the dialog
// until it is closed. The dialog only shows; the driver runs the download.
class TBoot : public QDialog, public qx::DownloadView {
    Q_OBJECT

  public:
    // What StartLoading returns, however it ended (the platform's cancel result, not Qt's).
    static constexpr int kCancelResult = 2;

    explicit TBoot(QWidget* parent = nullptr);
    ~TBoot() override;

    // Sends Checked's images (the flash only when it has one) with its marker word, loaded and
    // checked beforehand by the main window, shows the dialog modally and returns kCancelResult
    // once it has closed. Nothing is read here.
    int StartLoading(qx::SerialPort& Link, bool SendBoot, const qx::Firmware& Checked);

    qx::DownloadMachine& machine() { return driver_->machine(); }
    qx::SerialPort* link() const {
        return driver_->port();
    }  // the borrowed port, while a download has it

    // What the status line shows: sized to its text, broken into the lines that fit the dialog.
    void setStatus(const QString& text);

    // The controls, under their form names.
    QLabel* Status;
    // Under the progress bar: the unexpected replies of this download, counted; hidden while
    // there are none, and once every page is acknowledged.
    QLabel* Replies;
    QLabel* Label1;
    QPushButton* CloseButton;
    TNumEdit* Percent;
    QProgressBar* Progress;
    TNumEdit* Retries;
    QLineEdit* Edit1;
    // The driver's timers, which it wires itself (as the command line's): 20 ms step ticks
    // and the 200 ms reply time-out. The port's receive notification goes to it likewise.
    QTimer* Timer1;
    QTimer* Timer2;

  signals:
    // The borrowed port went away; the dialog has let go of it and the owner should look
    // for the instrument again.
    void connectionLost();
    // The last page was acknowledged and the finish frames went out.
    void downloadFinished();
    // The instrument stopped answering (or kept refusing) and the download was given up.
    void downloadStopped();

  public slots:
    void done(int result) override;  // every way of closing comes through here

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // The constructor's steps.
    void createStatusLine();
    void createProgressLine();
    void createHiddenFields();
    void wireDriver();

    void CloseButtonClick();
    void FormClose();
    void LinkLost();
    void showLoadError(const QString& text, const QString& folder);  // folder: the detail
    bool downloadEnded() const;
    void showProgress(const qx::Progress& progress);
    void showUnexpected(const std::string& message);
    void showReplies();
    void forgetDownload();  // what the dialog kept of the last download

    // qx::DownloadView
    void on(const qx::DownloadEvent& event) override;
    void showEnd(const qx::event::Ended& ended);

    qx::DownloadDriver* driver_;
    // Unexpected replies of this download: how many, the latest, and whether the line under the
    // status is due to show them (it follows on the next pass of the event loop, so that a storm
    // of them costs a count each, not a layout each).
    int unexpected_ = 0;
    std::string latestUnexpected_;
    bool repliesPending_ = false;
    std::string portName_;  // the borrowed port's, for the box should it be lost
    qx::DownloadEnd ended_ = qx::DownloadEnd::None;  // of the download shown
};
