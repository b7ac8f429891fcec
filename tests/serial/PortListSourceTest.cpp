#include "serial/PortListSource.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/PortNotices.h"
#include "tests/support/WaitUntil.h"

namespace qx {
namespace {

using test::processPendingEvents;
using test::waitUntil;
using Names = std::vector<std::string>;

// The system as the source sees it: a list that changes when the test says so, and a count of
// how often it was asked.
struct FakeSystem {
    Names ports;
    bool unreadable = false;
    int asked = 0;

    PortLister lister() {
        return [this] {
            ++asked;
            if (unreadable) {
                throw std::runtime_error("the list cannot be read");
            }
            return ports;
        };
    }
};

struct Recorder {
    explicit Recorder(PortListSource& source) {
        QObject::connect(&source, &PortListSource::changed, [this] { ++changes; });
    }
    int changes = 0;
};

TEST(PortListSource, AsksTheSystemOnlyAfterItsNoticeAndGivesTheListAsTheSystemDoes) {
    FakeSystem system{{"COM7", "COM3"}};  // the system's order, not sorted
    PortListSource source(system.lister());
    const Recorder recorder(source);
    EXPECT_EQ(system.asked, 0);  // nothing read before it is needed
    EXPECT_EQ(source.names(), (Names{"COM7", "COM3"}));
    EXPECT_EQ(system.asked, 1);
    EXPECT_EQ(recorder.changes, 1);

    // A change the system has not told of: every pass has the list as it was, at no cost.
    system.ports = {"COM7", "COM3", "COM12"};
    for (int pass = 0; pass < 10; ++pass) {
        EXPECT_EQ(source.names(), (Names{"COM7", "COM3"}));
    }
    processPendingEvents();
    EXPECT_EQ(system.asked, 1);

    // Its notices, several at once: one read, from the event loop, and one change told.
    source.noticeChange();
    source.noticeChange();
    source.noticeChange();
    processPendingEvents();
    EXPECT_EQ(system.asked, 2);
    EXPECT_EQ(recorder.changes, 2);
    EXPECT_EQ(source.names(), (Names{"COM7", "COM3", "COM12"}));
    EXPECT_EQ(system.asked, 2);

    // A pass that comes before the event loop does reads at once; the read posted for the
    // notice then finds nothing left to do. A list the same as before is no change.
    system.ports = {"COM3", "COM12"};
    source.noticeChange();
    EXPECT_EQ(source.names(), (Names{"COM3", "COM12"}));
    source.noticeChange();
    processPendingEvents();
    EXPECT_EQ(system.asked, 4);
    EXPECT_EQ(recorder.changes, 3);
    EXPECT_EQ(source.names(), (Names{"COM3", "COM12"}));
    EXPECT_EQ(system.asked, 4);
}

TEST(PortListSource, AListThatCannotBeReadIsEmptyAndAskedForAgainAtTheNextPass) {
    FakeSystem system{{"/dev/ttyUSB0"}};
    system.unreadable = true;
    PortListSource source(system.lister());
    EXPECT_EQ(source.names(), Names{});
    EXPECT_EQ(source.names(), Names{});
    EXPECT_EQ(system.asked, 2);
    system.unreadable = false;
    EXPECT_EQ(source.names(), Names{"/dev/ttyUSB0"});
    EXPECT_EQ(source.names(), Names{"/dev/ttyUSB0"});
    EXPECT_EQ(system.asked, 3);
}

TEST(PortListSource, WithoutNoticesEveryPassAsksTheSystem) {
    FakeSystem system{{"/dev/ttyS0"}};
    PortListSource source(system.lister());
    source.setWatched(false);
    EXPECT_EQ(source.names(), Names{"/dev/ttyS0"});
    system.ports = {"/dev/ttyS0", "/dev/ttyUSB0"};
    EXPECT_EQ(source.names(), (Names{"/dev/ttyS0", "/dev/ttyUSB0"}));
    EXPECT_EQ(system.asked, 2);
}

#ifdef Q_OS_UNIX

constexpr int kNeverMs = 24 * 3600 * 1000;  // no re-read while the test runs

// A scratch folder stands in for /dev: its entries are the system's ports.
class FolderNoticesTest : public ::testing::Test {
  protected:
    FolderNoticesTest() {
        system_ = [this] {
            Names names;
            for (const QString& entry : QDir(dev.path()).entryList(QDir::Files, QDir::Name)) {
                names.push_back(entry.toStdString());
            }
            return names;
        };
    }
    std::string at(const char* name) const { return QDir(dev.path()).filePath(name).toStdString(); }
    void make(const char* name) const { std::ofstream(at(name)).put('\0'); }

    QTemporaryDir dev;
    PortLister system_;
};

TEST_F(FolderNoticesTest, EntriesAddedRemovedOrRenamedAreNoticedAndAProbesOpenAndWriteAreNot) {
    ASSERT_TRUE(dev.isValid());
    PortListSource source(system_);
    const std::unique_ptr<PortNotices> notices = folderNotices(dev.path(), kNeverMs);
    ASSERT_TRUE(notices);
    int noticed = 0;
    QObject::connect(notices.get(), &PortNotices::mayHaveChanged, &source, [&] {
        ++noticed;
        source.noticeChange();
    });
    EXPECT_EQ(source.names(), Names{});

    struct Step {
        const char* what;
        std::function<void()> change;
        Names after;
    };
    const std::vector<Step> steps = {
        {"a port appears", [&] { make("ttyUSB0"); }, {"ttyUSB0"}},
        {"another one", [&] { make("ttyACM0"); }, {"ttyACM0", "ttyUSB0"}},
        {"one is renamed",
         [&] { std::rename(at("ttyUSB0").c_str(), at("ttyUSB1").c_str()); },
         {"ttyACM0", "ttyUSB1"}},
        {"one goes", [&] { std::remove(at("ttyACM0").c_str()); }, {"ttyUSB1"}},
        {"the last goes", [&] { std::remove(at("ttyUSB1").c_str()); }, {}},
        {"one comes back", [&] { make("ttyUSB1"); }, {"ttyUSB1"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_TRUE(waitUntil([&] { return source.names() == step.after; }));
    }

    // A probe of a port that stays: no notice, so the next pass reads nothing. (inotify queues
    // an event during the call that causes it, so one would be waiting by now.)
    processPendingEvents();
    const int before = noticed;
    const int reads = source.reads();
    for (int pass = 0; pass < 3; ++pass) {
        std::fstream port(at("ttyUSB1"), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(port.is_open());
        port.put('N');
        port.flush();
    }
    processPendingEvents();
    EXPECT_EQ(noticed, before);
    EXPECT_EQ(source.names(), Names{"ttyUSB1"});
    EXPECT_EQ(source.reads(), reads);
}

// What the slow look at the folder goes by, in place of listing every port again: a change of
// its entries shows, a probe's open and write of one does not.
TEST_F(FolderNoticesTest, TheFoldersStampChangesWithItsEntriesOnly) {
    ASSERT_TRUE(dev.isValid());
    make("ttyS0");
    struct Step {
        const char* what;
        std::function<void()> change;
        bool changes;
    };
    const std::vector<Step> steps = {
        {"a probe opens and writes a port",
         [&] {
             std::fstream port(at("ttyS0"), std::ios::in | std::ios::out | std::ios::binary);
             port.put('N');
         },
         false},
        {"a port appears", [&] { make("ttyUSB0"); }, true},
        {"one is renamed", [&] { std::rename(at("ttyUSB0").c_str(), at("ttyUSB1").c_str()); },
         true},
        {"one goes", [&] { std::remove(at("ttyUSB1").c_str()); }, true},
        {"one comes back", [&] { make("ttyUSB0"); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const FolderStamp before = folderStamp(dev.path());
        step.change();
        EXPECT_EQ(folderStamp(dev.path()) != before, step.changes);
    }
    EXPECT_EQ(folderStamp(QDir(dev.path()).filePath(QStringLiteral("absent"))), FolderStamp{});
}

TEST_F(FolderNoticesTest, AFolderThatCannotBeWatchedGivesNoNotices) {
    EXPECT_FALSE(folderNotices(QDir(dev.path()).filePath(QStringLiteral("absent")), kNeverMs));
}

#endif

// The adapters come with the names, from the same read; an adapter swapped under an unchanged
// name is seen after the notice, though the list of names did not change.
TEST(PortListSource, GivesWhatIsKnownOfEachPortFromTheSameRead) {
    PortInfo ftdi = portNamed("/dev/ttyUSB0");
    ftdi.vendorId = 0x0403;
    ftdi.serialNumber = "A6003XYZ";
    std::vector<PortInfo> system{ftdi, portNamed("/dev/ttyS0")};
    int asked = 0;
    PortListSource source([&] {
        ++asked;
        return system;
    });
    const Recorder recorder(source);
    EXPECT_EQ(source.names(), (Names{"/dev/ttyUSB0", "/dev/ttyS0"}));
    ASSERT_EQ(source.infos().size(), 2u);
    EXPECT_EQ(source.infos()[0].serialNumber, "A6003XYZ");
    EXPECT_EQ(asked, 1);

    system[0].serialNumber = "FT9B2QLM";
    source.noticeChange();
    EXPECT_EQ(source.infos()[0].serialNumber, "FT9B2QLM");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(recorder.changes, 1);  // the names are as they were
}

}  // namespace
}  // namespace qx
