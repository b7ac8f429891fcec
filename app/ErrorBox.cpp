#include "app/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include "link/ErrorReporter.h"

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

}  // namespace

void ErrorBox::show(const QString& message) {
    // A window outside the modal dialog would be blocked by it; inside it the user can close
    // the box while the download goes on.
    QWidget* owner = QApplication::activeModalWidget();
    QPointer<QMessageBox>& box = openBox();
    if (box && box->isVisible()) {
        ++errorCount();
        box->setText(message);
        box->setInformativeText(
            QStringLiteral("%1 errors since this box opened; the latest is shown.")
                .arg(errorCount()));
        if (owner != nullptr && box->parentWidget() != owner) {
            box->setParent(owner, box->windowFlags());
            box->show();
        }
        return;
    }
    errorCount() = 1;
    box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), message,
                          QMessageBox::Ok, owner);
    box->setObjectName(QStringLiteral("ErrorBox"));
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
