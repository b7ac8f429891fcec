#include "app/Program.h"

#include <QApplication>
#include <QIcon>

#include "app/BootMain.h"
#include "app/ErrorBox.h"
#include "serial/Guarded.h"

#ifdef Q_OS_WIN
#include <windows.h>

#include <cstdio>
#endif
#ifdef Q_OS_UNIX
#include <signal.h>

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

void holdSignalsWhileEnding() {
#ifdef Q_OS_UNIX
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        sigaddset(&ending, signal);
    }
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);  // pending ones go with the process
#endif
}

void useParentConsole() {
#ifdef Q_OS_WIN
    // A stream the caller redirected has a handle already; only the missing ones go to the
    // console (the prompt's own output then follows ours, as with any program with windows).
    const bool out = ::GetStdHandle(STD_OUTPUT_HANDLE) != nullptr;
    const bool err = ::GetStdHandle(STD_ERROR_HANDLE) != nullptr;
    if ((out && err) || !::AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    if (!out) {
        std::freopen("CONOUT$", "w", stdout);
    }
    if (!err) {
        std::freopen("CONOUT$", "w", stderr);
    }
#endif
}

}  // namespace qx
