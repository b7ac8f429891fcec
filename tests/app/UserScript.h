#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

namespace qx::test {

// Puts the sample firmware, QX.hex and QX.eep, into this folder.
void copySampleFirmware(const QString& folder);

// What a message box showed.
struct BoxSeen {
    QString objectName;
    QString title;
    QString text;
    QString informative;  // the detail under the text
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

BoxSeen seen(const QMessageBox& box);

// The modal message box on top, or null.
QMessageBox* modalBox();
// The modal box with this object name on top ("FirmwareUpdate", "OpenError"), or null.
QMessageBox* modalBox(const char* objectName);

// Plays the user inside the modal loops a click opens (prompt, dialog, boxes): each step waits
// until its condition holds, checked from the event loop every few milliseconds, then acts.
// Steps run in order. If they have not all run by the deadline, every modal window is closed,
// so the click returns and the test fails instead of hanging.
class UserScript : public QObject {
  public:
    explicit UserScript(int deadlineMs = 20000);

    UserScript& when(std::function<bool()> ready, std::function<void()> act);
    // The common step: the box with this object name appears; record it, press `button`.
    UserScript& answer(const char* objectName, QMessageBox::StandardButton button,
                       BoxSeen* record = nullptr);

    bool done() const { return steps_.empty() && !timedOut_; }
    bool timedOut() const { return timedOut_; }

  private:
    struct Step {
        std::function<bool()> ready;
        std::function<void()> act;
    };
    void poll();
    void giveUp();

    std::deque<Step> steps_;
    QTimer poll_;
    QTimer deadline_;
    bool timedOut_ = false;
};

// Saves a picture of the window when QX_GRAB_DIR names a folder, to look at by eye.
void keepPicture(QWidget& window, const char* file);

}  // namespace qx::test
