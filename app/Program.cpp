#include "app/Program.h"

#include <QApplication>
#include <QIcon>

#include "app/BootMain.h"
#include "app/ErrorBox.h"
#include "serial/Guarded.h"

#ifdef Q_OS_UNIX
#include <csignal>

#include "serial/SignalPipe.h"
#endif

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

void endOnSignals(TForm1& form) {
#ifdef Q_OS_UNIX
    auto* pipe = new SignalPipe({SIGTERM, SIGHUP, SIGINT}, &form);
    QObject::connect(pipe, &SignalPipe::received, &form,
                     [&form] { guarded([&form] { form.closeProgram(); }); });
#else
    (void)form;
#endif
}

}  // namespace qx
