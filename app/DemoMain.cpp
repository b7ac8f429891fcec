// qxbooter-demo: the desktop program with one given port instead of the system's list, for
// trying it against the simulated instrument (scripts/demo). With --auto it also plays the
// user: answers the prompt, waits for the end of the download, saves a screenshot of both
// windows in the current directory and exits 0 only on "Version 3.0 Programmed".

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "app/Program.h"
#include "serial/FileNames.h"

namespace {

const QString kSuccess = QStringLiteral("Version 3.0 Programmed");
constexpr int kGiveUpMs = 60000;

void say(const QString& line) {
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

// Plays the user's part and decides the exit status.
class AutoPilot : public QObject {
  public:
    AutoPilot(TForm1& form, TBoot& boot) : form_(form), boot_(boot) {
        connect(&form_, &TForm1::instrumentReady, this, [this] {
            if (!pressed_) {
                pressed_ = true;
                say(QStringLiteral("Found the instrument on ") + form_.CName->text() +
                    QStringLiteral("; pressing Download"));
                QTimer::singleShot(500, form_.DownloadButton, &QPushButton::click);
            }
        });
        connect(&boot_, &TBoot::downloadFinished, this,
                [this] { QTimer::singleShot(300, this, [this] { end(); }); });
        connect(&boot_, &TBoot::connectionLost, this, [this] { end(); });
        connect(&boot_, &TBoot::downloadStopped, this, [this] { end(); });
        connect(&watch_, &QTimer::timeout, this, [this] { answerBoxes(); });
        watch_.start(20);
        QTimer::singleShot(kGiveUpMs, this, [this] {
            say(QStringLiteral("Gave up waiting"));
            end();
        });
    }

    bool succeeded() const { return succeeded_; }

  private:
    void answerBoxes() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        say(box->windowTitle() + QStringLiteral(": ") + box->text());
        const bool prompt = box->objectName() == QStringLiteral("FirmwareUpdate");
        box->button(QMessageBox::Ok)->click();
        if (!prompt) {
            QTimer::singleShot(0, this, [this] { end(); });  // a file could not be loaded
        }
    }

    void end() {
        if (ended_) {
            return;
        }
        ended_ = true;
        const QString status = boot_.Status->text();
        say(QStringLiteral("Status: ") + status);
        // Boxes that do not stop the search (a port that would not open) say why nothing came.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            const auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible()) {
                say(box->windowTitle() + QStringLiteral(": ") + box->text() + QLatin1Char(' ') +
                    box->informativeText());
            }
        }
        const QString shot = QDir::current().filePath(QStringLiteral("qxbooter-demo.png"));
        if (boot_.isVisible() && boot_.grab().save(shot)) {
            say(QStringLiteral("Screenshot: ") + shot);
        }
        const QString mainShot = QDir::current().filePath(QStringLiteral("qxbooter-demo-main.png"));
        form_.grab().save(mainShot);
        succeeded_ = status == kSuccess;
        const int code = succeeded_ ? 0 : 1;
        boot_.close();
        QTimer::singleShot(0, this, [this, code] {
            form_.close();
            QCoreApplication::exit(code);
        });
    }

    TForm1& form_;
    TBoot& boot_;
    QTimer watch_;
    bool pressed_ = false;
    bool ended_ = false;
    bool succeeded_ = false;
};

// The demo's options, read as Qt reads its own (-platform NAME): a word after one dash is one
// option, never a row of letters. So the first reading, before the application takes Qt's
// options out of the line, finds only ours among them.
struct DemoOptions {
    DemoOptions() {
        parser.setApplicationDescription(
            QStringLiteral("The QX Booter window on one given port (the simulated instrument)."));
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(autoOption);
        parser.addPositionalArgument(QStringLiteral("device"),
                                     QStringLiteral("Device path of the port, e.g. /dev/pts/3."));
    }
    bool asksForHelp() const {
        return parser.isSet(help) || parser.isSet(QStringLiteral("help-all"));
    }
    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption autoOption{
        QStringLiteral("auto"),
        QStringLiteral("Answer the prompt, wait for the result, save a screenshot, exit 0 on "
                       "success.")};
};

// Read before any window system is asked for: the help needs no display. Qt's own options are
// still on the line, so what is wrong with it is said by the second reading.
bool wantsHelp(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    DemoOptions options;
    options.parser.parse(arguments);
    return options.asksForHelp();
}

}  // namespace

int main(int argc, char** argv) {
    qx::useParentConsole();  // --auto says what it does; the demo is run from a terminal
    if (wantsHelp(argc, argv)) {
        QCoreApplication core(argc, argv);  // needs no display
        DemoOptions options;
        // Printed by us: on Windows the parser shows its help in a box when the program has no
        // console, which a script reading the output never sees.
        const QByteArray text = options.parser.helpText().toLocal8Bit();
        const bool written = std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()),
                                         stdout) == static_cast<size_t>(text.size()) &&
                             std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }
    QApplication app(argc, argv);
    qx::setUpApplication(app);

    DemoOptions options;
    options.parser.process(app);
    if (options.parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "qxbooter-demo: give the device path of one port\n");
        return 2;
    }
    const std::string device = qx::fileNameBytes(options.parser.positionalArguments().front());

    TBoot boot;
    TForm1 form(boot, {}, {}, {device});  // as qxbooter --port DEVICE
    qx::endOnSignals(form);
    std::unique_ptr<AutoPilot> pilot;
    if (options.parser.isSet(options.autoOption)) {
        pilot = std::make_unique<AutoPilot>(form, boot);
    }
    form.show();
    const int code = app.exec();
    qx::holdSignalsWhileEnding();
    // A signal ends the loop with 0 as well; the pilot alone says whether it worked.
    return pilot && !pilot->succeeded() ? 1 : code;
}
