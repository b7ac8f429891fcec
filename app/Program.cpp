#include "app/Program.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#ifdef QX_LOCAL_SOCKETS
#include <QLocalServer>
#include <QLocalSocket>
#endif
#include <QStandardPaths>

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

#ifdef QX_LOCAL_SOCKETS
// The hand-over is a few hundred bytes on a local socket: the first program answers it from its
// event loop, at once unless it is stuck, and then a second program had better not hang too.
constexpr int kHandOverMs = 3000;
constexpr qint64 kMaxHandedBytes = 64 * 1024;  // a path, never more
#endif

QIcon programIcon() {
    return QIcon(QStringLiteral(":/qxbooter/qxbooter.png"));
}

}  // namespace

#ifdef QX_LOCAL_SOCKETS
ProgramServer::ProgramServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // The path ends with the connection: a second start writes it whole, then closes.
            connect(socket, &QLocalSocket::readChannelFinished, this, [this, socket] {
                const QByteArray path = socket->readAll();
                if (path.size() <= kMaxHandedBytes) {
                    guarded([&] { emit folderHanded(path); });
                }
            });
        }
    });
}

#else
ProgramServer::ProgramServer(QObject* parent) : QObject(parent), server_(nullptr) {}
#endif

ProgramServer::~ProgramServer() = default;

QString ProgramServer::userServerName() {
#ifdef Q_OS_WIN
    return QStringLiteral("qxbooter-") + qEnvironmentVariable("USERNAME");
#else
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    return QDir(folder).filePath(QStringLiteral("qxbooter"));
#endif
}

#ifdef QX_LOCAL_SOCKETS
bool ProgramServer::handOver(const QByteArray& path, const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kHandOverMs)) {
        return false;
    }
    socket.write(path);
    socket.disconnectFromServer();  // writes what is left first
    return socket.state() == QLocalSocket::UnconnectedState ||
           socket.waitForDisconnected(kHandOverMs);
}

bool ProgramServer::listen(const QString& name) {
    if (server_->listen(name)) {
        return true;
    }
    if (server_->serverError() != QAbstractSocket::AddressInUseError) {
        return false;
    }
    // Nobody answers there (handOver found none): a socket left by a program that was killed.
    QLocalServer::removeServer(name);
    return server_->listen(name);
}
#else
bool ProgramServer::handOver(const QByteArray&, const QString&) {
    return false;
}

bool ProgramServer::listen(const QString&) {
    return false;
}
#endif

void setUpApplication(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("QX Booter"));
    QApplication::setApplicationVersion(QStringLiteral(QX_VERSION));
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
