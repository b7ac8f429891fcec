#include "app/Program.h"

#include <QApplication>
#include <QIcon>

#include "app/ErrorBox.h"

namespace qx {

namespace {

QIcon programIcon() {
    return QIcon(QStringLiteral(":/qxbooter/qxbooter.png"));
}

}  // namespace

void setUpApplication(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("QX Booter"));
    QApplication::setApplicationVersion(QStringLiteral("3.0"));
    app.setWindowIcon(programIcon());
    ErrorBox::install();
}

}  // namespace qx
