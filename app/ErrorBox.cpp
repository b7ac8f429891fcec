#include "app/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "serial/ErrorReporter.h"

namespace qx {

namespace {

QPointer<QMessageBox>& openBox() {
    static QPointer<QMessageBox> box;
    return box;
}

int& errorCount() {
    static int count = 0;
    return count;
}

// The latest error for the open box, shown on the next pass of the event loop: a box laid out
// again for every one of a storm of errors would hold the event loop for minutes.
struct Latest {
    QString message;
    bool scheduled = false;
};

Latest& latest() {
    static Latest pending;
    return pending;
}

void showLatest() {
    Latest& pending = latest();
    pending.scheduled = false;
    QMessageBox* box = openBox();
    if (box == nullptr) {
        return;
    }
    box->setText(pending.message);
    box->setInformativeText(
        QStringLiteral("%1 errors since this box opened; the latest is shown.").arg(errorCount()));
}

// Any message fits a box of a sensible size: a message box grows with its text, and one fed
// a whole 100 KB reply line would be taller than any screen, with its OK button out of reach;
// a long unbroken word makes it as wide as the screen.
constexpr int kMaxChars = 400;
constexpr int kMaxLines = 10;
constexpr int kMaxWordChars = 60;

QString shortened(const QString& message) {
    bool cut = message.size() > kMaxChars;
    QString text;
    int word = 0;
    for (const QChar c : message.left(kMaxChars)) {
        word = c.isSpace() ? 0 : word + 1;
        if (word > kMaxWordChars) {
            text += QLatin1Char('\n');
            word = 1;
        }
        text += c;
    }
    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() > kMaxLines) {
        lines = lines.mid(0, kMaxLines);
        cut = true;
    }
    text = lines.join(QLatin1Char('\n'));
    if (cut) {
        text += QStringLiteral("...");
    }
    return text;
}

}  // namespace

void ErrorBox::show(const QString& fullMessage) {
    const QString message = shortened(fullMessage);
    // A window outside the modal dialog would be blocked by it; inside it the user can close
    // the box while the download goes on.
    QWidget* owner = QApplication::activeModalWidget();
    QPointer<QMessageBox>& box = openBox();
    if (box && box->isVisible()) {
        ++errorCount();
        latest().message = message;
        if (!latest().scheduled) {
            latest().scheduled = true;
            QTimer::singleShot(0, box, showLatest);
        }
        if (owner != nullptr && box->parentWidget() != owner) {
            box->setParent(owner, box->windowFlags());
            box->show();
        }
        return;
    }
    errorCount() = 1;
    latest().scheduled = false;  // an update for a box closed meanwhile went with it
    box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), message,
                          QMessageBox::Ok, owner);
    box->setObjectName(QStringLiteral("ErrorBox"));
    box->setTextFormat(Qt::PlainText);  // a reply or a file name is never markup
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);  // closing the main window still ends the program
    box->setWindowModality(Qt::NonModal);
    box->show();
}

QMessageBox* ErrorBox::current() {
    QMessageBox* box = openBox();
    return box != nullptr && box->isVisible() ? box : nullptr;
}

int ErrorBox::count() {
    return current() != nullptr ? errorCount() : 0;
}

void ErrorBox::install() {
    setErrorReporter([](const std::string& message) { show(QString::fromStdString(message)); });
}

}  // namespace qx
