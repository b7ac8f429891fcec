/*
 * Helpers for GUI tests: copying the built-in sample firmware into a folder, reading what a
 * message box shows, and UserScript, which answers the modal windows a click opens. UserScript's
 * poll timer fires every 5 ms inside whatever event loop is running, including nested modal ones.
 * Each firing runs the front step of its queue once that step's condition holds. The single-shot
 * deadline timer marks the script timed out, stops polling and shuts the modal windows so the
 * blocked click can return.
 */
#include "tests/app/UserScript.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QWidget>

#include <utility>

namespace qx::test {

// The samples are built into the test program (qt_add_resources): they are found wherever it
// runs, also where the source tree has no path of its own (a Windows program under Wine).
void copySampleFirmware(const QString& folder) {
    for (const char* name : {"QX.hex", "QX.eep"}) {
        QFile from(QStringLiteral(":/samples/") + QLatin1String(name));
        QFile to(QDir(folder).filePath(QLatin1String(name)));
        // If either file cannot be opened, that file is skipped without a report, and the other
        // one is still tried.
        if (from.open(QIODevice::ReadOnly) && to.open(QIODevice::WriteOnly)) {
            to.write(from.readAll());
        }
    }
}

BoxSeen seen(const QMessageBox& box) {
    return {box.objectName(),      box.windowTitle(), box.text(),
            box.informativeText(), box.icon(),        box.standardButtons()};
}

QMessageBox* modalBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

QMessageBox* modalBox(const char* objectName) {
    QMessageBox* box = modalBox();
    // This is null both when no message box is on top and when the top box has another name, so a
    // step waits for exactly that box.
    return box != nullptr && box->objectName() == QLatin1String(objectName) ? box : nullptr;
}

UserScript::UserScript(int deadlineMs) {
    poll_.setInterval(5);
    connect(&poll_, &QTimer::timeout, this, &UserScript::poll);
    poll_.start();
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &UserScript::giveUp);
    deadline_.start(deadlineMs);
}

UserScript& UserScript::when(std::function<bool()> ready, std::function<void()> act) {
    steps_.push_back({std::move(ready), std::move(act)});
    return *this;
}

UserScript& UserScript::answer(const char* objectName, QMessageBox::StandardButton button,
                               BoxSeen* record) {
    // The act looks the box up again because it runs in the same poll, right after the condition
    // found it.
    return when([objectName] { return modalBox(objectName) != nullptr; },
                [objectName, button, record] {
                    QMessageBox* box = modalBox(objectName);
                    if (record != nullptr) {
                        *record = seen(*box);
                    }
                    box->button(button)->click();  // the real button, as the user presses it
                });
}

void UserScript::poll() {
    // One step per poll: the action may open the next modal loop, which polls on.
    if (steps_.empty() || timedOut_ || !steps_.front().ready()) {
        return;
    }
    // The step is moved out and popped before it acts, because its action may start a modal loop
    // whose own polls take the next steps.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    step.act();
}

void UserScript::giveUp() {
    timedOut_ = true;
    poll_.stop();
    // Each round shuts the top window and processes events so the next window becomes active.
    // There are at most ten rounds, stopping early when no modal window is left.
    for (int tries = 0; tries < 10; ++tries) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            // Ending a QDialog with Rejected returns from its exec loop. Other modal widgets are
            // only closed.
            dialog->done(QDialog::Rejected);
        } else {
            modal->close();
        }
        QApplication::processEvents();
    }
}

void keepPicture(QWidget& window, const char* file) {
    // Unset or empty, nothing is saved.
    const QString folder = qEnvironmentVariable("QX_GRAB_DIR");
    if (!folder.isEmpty()) {
        window.grab().save(QDir(folder).filePath(QString::fromLatin1(file)));
    }
}

}  // namespace qx::test
