// The download dialog when the instrument does not play along: it falls silent, it answers
// garbage; and what the dialog leaves the user (Close, Escape, the port, legible colours).

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "app/ErrorBox.h"
#include "controls/NumEdit.h"
#include "download/DownloadMachine.h"
#include "download/HexImage.h"
#include "link/Frames.h"
#include "serial/ErrorReporter.h"
#include "sim/Instrument.h"
#include "tests/app/UserScript.h"
#include "tests/support/Bytes.h"
#include "tests/support/FarEnd.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::bytesOf;
using test::FarEnd;
using test::keepPicture;
using test::UserScript;
using test::waitUntil;

const QString kProgrammed = QStringLiteral("Version 3.0 Programmed");

std::string retrying(int restarts) {
    return "No answer from the instrument, retrying (" + std::to_string(restarts) + ")";
}

// The status as one text, however many lines the dialog broke it into.
std::string statusOf(const TBoot& boot) {
    return boot.Status->text().replace(QLatin1Char('\n'), QLatin1Char(' ')).toStdString();
}

int visibleErrorBoxes() {
    int boxes = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QStringLiteral("ErrorBox") && window->isVisible()) {
            ++boxes;
        }
    }
    return boxes;
}

// How the simulated instrument stops taking pages: it answers nothing, or refuses everything.
enum class Stop { Silent, Refusing };

void PrintTo(Stop how, std::ostream* os) {
    *os << (how == Stop::Silent ? "silent" : "refusing");
}

// The simulated instrument, which stops taking pages once it has written a number of flash pages
// (it still reads every frame, only its answers change) until told to answer again. What it
// heard meanwhile is kept apart, so that a test can count the frames it did not take.
class StopsAnswering : public FarEnd {
  public:
    explicit StopsAnswering(int afterFlashPages, Stop how = Stop::Silent)
        : stopAfter_(afterFlashPages), how_(how) {
        setResponder([this](ByteView bytes) {
            std::vector<Bytes> replies = model_.receive(bytes);
            if (stopAfter_ >= 0 && model_.flashPagesWritten() >= stopAfter_) {
                stopAfter_ = -1;
                stopped_ = true;
            }
            if (!stopped_) {
                return replies;
            }
            notTaken_.insert(notTaken_.end(), bytes.begin(), bytes.end());
            return how_ == Stop::Refusing ? std::vector<Bytes>{bytesOf("N\r")}
                                          : std::vector<Bytes>{};
        });
    }

    void answerAgain() { stopped_ = false; }
    const sim::Instrument& model() const { return model_; }
    // The frames heard since it stopped: the one it did not take, then the restarts' page-starts.
    int framesNotTaken() const { return static_cast<int>(notTaken_.size() / kFrameSize); }
    bool onlyPageStartsAfterTheFirst() const {
        const Bytes start = bytesOf(pageStartFrame());
        for (std::size_t at = kFrameSize; at + kFrameSize <= notTaken_.size(); at += kFrameSize) {
            if (!std::equal(start.begin(), start.end(), notTaken_.begin() + at)) {
                return false;
            }
        }
        return notTaken_.size() % kFrameSize == 0;
    }

  private:
    sim::Instrument model_;
    int stopAfter_;
    Stop how_;
    bool stopped_ = false;
    Bytes notTaken_;
};

// The main window in a scratch folder with the sample firmware, over the instrument's pty, ready
// to download; the tests play the user and the reply time-out (Timer2's expiry, delivered when
// the frame it waits on has reached the instrument, so that no test waits 200 ms for each).
class DialogTest : public ::testing::Test {
  protected:
    DialogTest() {
        test::copySampleFirmware(dir_.path());
        QDir::setCurrent(dir_.path());
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
    }
    ~DialogTest() override {
        if (QMessageBox* box = ErrorBox::current()) {
            box->close();
        }
        setErrorReporter({});
        QDir::setCurrent(previous_);
    }

    std::unique_ptr<TForm1> readyForm(FarEnd& instrument) {
        ports_ = {instrument.path()};
        auto form = std::make_unique<TForm1>(boot, [this] { return ports_; });
        form->show();
        const bool ready = waitUntil(
            [&] {
                return form->DownloadButton->isEnabled() && !instrument.received().empty() &&
                       instrument.received().back() == kBootByte;
            },
            10000);
        EXPECT_TRUE(ready);
        return form;
    }

    // The reply time-out, once for each frame the stopped instrument has heard, up to `frames`.
    void expireReplies(UserScript& user, StopsAnswering& qx, int frames) {
        for (int k = 1; k <= frames; ++k) {
            user.when([&qx, k] { return qx.framesNotTaken() >= k; },
                      [this] { QMetaObject::invokeMethod(boot.Timer2, "timeout"); });
        }
    }

    // A round trip on the line: a byte from the far end has reached our port, and the events
    // that follow have run, so that a frame our side sent before it has arrived there too.
    static void roundTrip(TForm1& form, FarEnd& far) {
        auto* serial = form.VaComm1.findChild<QSerialPort*>();
        ASSERT_NE(serial, nullptr);
        int arrivals = 0;
        const auto counting =
            QObject::connect(serial, &QSerialPort::readyRead, [&arrivals] { ++arrivals; });
        far.send(Bytes{0x00});  // never a whole reply line
        EXPECT_TRUE(waitUntil([&] { return arrivals > 0; }));
        test::processPendingEvents();
        QObject::disconnect(counting);
    }

    QTemporaryDir dir_;
    QString previous_ = QDir::currentPath();
    std::vector<std::string> ports_;
    std::vector<std::string> reports;
    TBoot boot;
};

// An instrument that stops taking pages ends the download at the limit, as the command line's
// ends, and says why.
class GivingUpTest : public DialogTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(GivingUpTest, EndsTheDownloadAtTheLimitWithCloseEnabled) {
    const Stop how = GetParam();
    StopsAnswering qx(2, how);
    auto form = readyForm(qx);

    constexpr int kLimit = DownloadMachine::kMaxRestartsInRow;
    std::string status;
    bool closeEnabled = false;
    bool timersRunning = true;
    int heardAtStop = -1;
    int restarts = -1;
    bool stopped = false;  // the dialog has shown the end
    const QMetaObject::Connection connection =
        QObject::connect(&boot, &TBoot::downloadStopped, [&] { stopped = true; });
    UserScript user;
    user.answer("FirmwareUpdate", QMessageBox::Ok);
    // Refusals restart the page by themselves. Silent, the frame not answered and every
    // restart's page-start each wait their time-out; the one after the last restart allowed
    // ends the download.
    if (how == Stop::Silent) {
        expireReplies(user, qx, kLimit + 1);
    }
    user.when([&] { return stopped; },
              [&] {
                  status = statusOf(boot);
                  closeEnabled = boot.CloseButton->isEnabled();
                  timersRunning = boot.Timer1->isActive() || boot.Timer2->isActive();
                  restarts = boot.machine().counts().restarts;
                  heardAtStop = qx.framesNotTaken();
                  if (how == Stop::Silent) {
                      keepPicture(boot, "qxbooter-boot-stopped.png");
                  }
              })
        .when([] { return true; },
              [&] {
                  roundTrip(*form, qx);  // a restart sent past the limit would have arrived by now
                  QTest::keyClick(&boot, Qt::Key_Escape);  // an ended download: Escape closes
              });
    form->DownloadButton->click();
    QObject::disconnect(connection);
    ASSERT_TRUE(user.done());

    EXPECT_EQ(status, how == Stop::Silent
                          ? "The instrument did not answer; the download stopped"
                          : "The instrument refused the page; the download stopped");
    EXPECT_TRUE(closeEnabled);
    EXPECT_FALSE(timersRunning);
    EXPECT_EQ(boot.machine().end(), DownloadEnd::GaveUp);
    EXPECT_EQ(restarts, kLimit);
    EXPECT_EQ(
        how == Stop::Silent ? boot.machine().counts().timeouts : boot.machine().counts().refusals,
        kLimit);
    // The far end got the frame it did not take, one page-start for each restart, nothing after.
    EXPECT_EQ(heardAtStop, kLimit + 1);
    EXPECT_EQ(qx.framesNotTaken(), heardAtStop);
    EXPECT_TRUE(qx.onlyPageStartsAfterTheFirst());
    EXPECT_FALSE(qx.model().downloadEnded());
    EXPECT_FALSE(boot.isVisible());

    // The port is back with the main window, as after any end.
    EXPECT_EQ(boot.link(), nullptr);
    EXPECT_TRUE(form->VaComm1.isOpen());
    EXPECT_TRUE(form->DownloadButton->isEnabled());
    EXPECT_TRUE(reports.empty()) << reports.front();
}

INSTANTIATE_TEST_SUITE_P(, GivingUpTest, ::testing::Values(Stop::Silent, Stop::Refusing),
                         [](const auto& info) {
                             return info.param == Stop::Silent ? "Silent" : "Refusing";
                         });

// Retrying is said once a page has been restarted a few times; Close is then enabled, Escape
// still swallowed. The user waits for the instrument to answer again, or closes.
enum class Then { InstrumentAnswers, UserCloses };

void PrintTo(Then then, std::ostream* os) {
    *os << (then == Then::UserCloses ? "the user closes" : "the instrument answers again");
}

class RetryingTest : public DialogTest, public ::testing::WithParamInterface<Then> {};

TEST_P(RetryingTest, ShowsRetryingWithCloseEnabled) {
    StopsAnswering qx(3);
    auto form = readyForm(qx);
    const HexImage flash = loadHex("QX.hex", kFlashSize, kFlashPageSize);

    constexpr int kRestarts = 7;
    std::vector<std::string> statuses;  // after each of the first restarts
    bool closeEnabled = false;
    bool escapeClosed = true;
    QString end;
    bool repliesShown = true;
    int heardAtClose = -1;
    UserScript user;
    user.answer("FirmwareUpdate", QMessageBox::Ok);
    for (int k = 1; k <= kRestarts; ++k) {
        user.when([&qx, k] { return qx.framesNotTaken() >= k; },
                  [&] {
                      QMetaObject::invokeMethod(boot.Timer2, "timeout");
                      statuses.push_back(statusOf(boot));
                  });
    }
    user.when([&] { return qx.framesNotTaken() > kRestarts; },  // the last page-start is out
              [&] {
                  closeEnabled = boot.CloseButton->isEnabled();
                  keepPicture(boot, "qxbooter-boot-retrying.png");
                  QTest::keyClick(&boot, Qt::Key_Escape);
                  test::processPendingEvents();
                  escapeClosed = !boot.isVisible();
                  if (GetParam() == Then::UserCloses) {
                      QTest::mouseClick(boot.CloseButton, Qt::LeftButton);
                      heardAtClose = qx.framesNotTaken();
                      return;
                  }
                  qx.answerAgain();
                  QMetaObject::invokeMethod(boot.Timer2, "timeout");
              });
    if (GetParam() == Then::InstrumentAnswers) {
        user.when([&] { return boot.Status->text() == kProgrammed; },
                  [&] {
                      end = boot.Status->text();
                      closeEnabled = closeEnabled && boot.CloseButton->isEnabled();
                      repliesShown = boot.Replies->isVisible();
                      QTest::mouseClick(boot.CloseButton, Qt::LeftButton);
                  });
    }
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kRestarts));
    EXPECT_EQ(statuses[0], "Programming Flash");
    EXPECT_EQ(statuses[1], "Programming Flash");
    for (int k = 3; k <= kRestarts; ++k) {
        EXPECT_EQ(statuses[k - 1], retrying(k));
    }
    EXPECT_TRUE(closeEnabled);
    EXPECT_FALSE(escapeClosed) << "Escape dropped a download under way";
    EXPECT_FALSE(boot.isVisible());
    EXPECT_EQ(boot.link(), nullptr);
    EXPECT_TRUE(form->VaComm1.isOpen());
    EXPECT_TRUE(form->DownloadButton->isEnabled());

    const sim::Instrument& model = qx.model();
    if (GetParam() == Then::UserCloses) {
        EXPECT_EQ(boot.machine().end(), DownloadEnd::Interrupted);
        roundTrip(*form, qx);
        EXPECT_EQ(qx.framesNotTaken(), heardAtClose) << "a frame followed the close";
        EXPECT_FALSE(model.downloadEnded());
    } else {
        EXPECT_EQ(end, kProgrammed);
        EXPECT_FALSE(repliesShown);
        // Each restart went out as one page-start, the last of them answered.
        EXPECT_EQ(boot.machine().counts().restarts, qx.framesNotTaken());
        EXPECT_TRUE(qx.onlyPageStartsAfterTheFirst());
        EXPECT_TRUE(model.downloadEnded());
        EXPECT_TRUE(model.violations().empty());
        EXPECT_TRUE(std::equal(model.flash().begin(),
                               model.flash().begin() + flash.pages * kFlashPageSize,
                               flash.bytes.begin()));
    }
    EXPECT_TRUE(reports.empty()) << reports.front();
}

INSTANTIATE_TEST_SUITE_P(, RetryingTest,
                         ::testing::Values(Then::InstrumentAnswers, Then::UserCloses),
                         [](const auto& info) {
                             return info.param == Then::UserCloses ? "UserCloses"
                                                                   : "InstrumentAnswers";
                         });

// Garbage in place of an answer: said in the line under the status, counted, never in a box;
// and gone once the download has succeeded.
struct GarbageCase {
    const char* name;
    Bytes line;  // one reply line, its CR included
    int times;
    std::string shownStart;  // of the line under the status
    std::string shownEnd;
    bool shortened;
};

void PrintTo(const GarbageCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes longLine() {
    Bytes line(100 * 1024, 'X');
    line.push_back('\r');
    return line;
}

const GarbageCase kGarbageCases[] = {
    {"Burst", bytesOf("X\r"), 30, "Unexpected Response X (30)", "Unexpected Response X (30)",
     false},
    {"LongLine", longLine(), 1, "Unexpected Response XXX", "XXX... (102400 bytes) (1)", true},
};

class GarbageTest : public DialogTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageTest, IsSaidInsideTheDialogAndNeverOverTheSuccess) {
    const GarbageCase& c = GetParam();
    ErrorBox::install();  // as the program has it: a report would be a box
    StopsAnswering qx(2);
    auto form = readyForm(qx);

    Bytes garbage;
    for (int i = 0; i < c.times; ++i) {
        garbage.insert(garbage.end(), c.line.begin(), c.line.end());
    }
    QString shown;
    QString tip;
    int fits = -1;
    int boxesDuring = -1;
    QString status;
    bool shownAtEnd = true;
    int boxesAtEnd = -1;
    UserScript user;
    user.answer("FirmwareUpdate", QMessageBox::Ok)
        .when([&] { return qx.framesNotTaken() >= 1; }, [&] { qx.send(garbage); })
        .when(
            [&] {
                return boot.Replies->isVisible() &&
                       boot.Replies->text().endsWith(QStringLiteral("(%1)").arg(c.times));
            },
            [&] {
                shown = boot.Replies->text();
                tip = boot.Replies->toolTip();
                fits =
                    boot.Replies->fontMetrics().horizontalAdvance(shown) <= boot.Replies->width();
                boxesDuring = visibleErrorBoxes() + (QApplication::activeModalWidget() != &boot);
                keepPicture(boot, c.shortened ? "qxbooter-boot-long-reply.png"
                                              : "qxbooter-boot-replies.png");
                qx.answerAgain();
                QMetaObject::invokeMethod(boot.Timer2, "timeout");
            })
        .when([&] { return boot.Status->text() == kProgrammed; },
              [&] {
                  status = boot.Status->text();
                  test::processPendingEvents();  // a late update of the line comes now
                  shownAtEnd = boot.Replies->isVisible();
                  boxesAtEnd = visibleErrorBoxes();
                  QTest::keyClick(&boot, Qt::Key_Escape);  // a finished dialog: Escape closes
              });
    form->DownloadButton->click();
    ASSERT_TRUE(user.done());

    EXPECT_TRUE(shown.startsWith(QString::fromStdString(c.shownStart))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QString::fromStdString(c.shownEnd))) << shown.toStdString();
    EXPECT_EQ(fits, 1);
    if (c.shortened) {
        EXPECT_EQ(tip.toStdString(),
                  "Unexpected Response " + std::string(40, 'X') + "... (102400 bytes) (1)");
    } else {
        EXPECT_TRUE(tip.isEmpty());
    }
    EXPECT_EQ(boxesDuring, 0);
    EXPECT_EQ(status, kProgrammed);
    EXPECT_FALSE(shownAtEnd) << "the alarm stayed over the success";
    EXPECT_EQ(boxesAtEnd, 0);
    EXPECT_FALSE(boot.isVisible());
    EXPECT_TRUE(qx.model().downloadEnded());
    EXPECT_TRUE(qx.model().violations().empty());
}

INSTANTIATE_TEST_SUITE_P(, GarbageTest, ::testing::ValuesIn(kGarbageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// WCAG's contrast ratio of two colours, 1 to 21.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette darkPalette() {
    QPalette dark;
    const QColor window(53, 53, 53);
    const QColor base(42, 42, 42);
    for (const auto role : {QPalette::Window, QPalette::Button}) {
        dark.setColor(role, window);
    }
    dark.setColor(QPalette::Base, base);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(role, QColor(230, 230, 230));
    }
    return dark;
}

TEST(DialogColours, EveryTextIsLegibleInALightAndADarkPalette) {
    const QPalette before = QApplication::palette();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QApplication::setPalette(dark ? darkPalette() : QPalette(QColor(240, 240, 240)));
        TBoot boot;
        DownloadView& view = boot;
        view.on(event::PageStarted{{Memory::Flash, 0, 20}});
        view.on(event::Unexpected{Bytes{'X'}, 1});
        test::processPendingEvents();
        boot.show();
        test::processPendingEvents();
        const QColor sky = boot.palette().color(QPalette::Window);
        struct Text {
            QWidget* widget;
            QPalette::ColorRole text;
            QColor background;
        };
        const Text texts[] = {
            {boot.Label1, QPalette::WindowText, sky},
            {boot.Replies, QPalette::WindowText, sky},
            {boot.Percent, QPalette::Text, boot.Percent->palette().color(QPalette::Base)},
            {boot.Status, QPalette::WindowText, boot.Status->palette().color(QPalette::Window)},
        };
        for (const Text& t : texts) {
            EXPECT_GE(contrast(t.widget->palette().color(t.text), t.background), 4.5)
                << t.widget->objectName().toStdString();
        }
        if (dark) {
            keepPicture(boot, "qxbooter-boot-dark.png");
        }
        boot.hide();
    }
    QApplication::setPalette(before);
}

}  // namespace
}  // namespace qx
