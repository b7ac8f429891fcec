/*
 * Checks that TNumEdit shows a value with a fixed number of decimals in the default locale's
 * separator, and reads back either the shown value or parsed typed text. The suite runs every test
 * twice, with the default locale set to English and then German. SetUp sets that locale before
 * each test, and TearDown returns it to C so no later test inherits it. main picks a headless
 * platform before the QApplication exists, since the widgets need one.
 */
#include "controls/NumEdit.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLocale>

namespace {

// One row per rounding rule. `readBack` is what Value() returns after setValue, which is the shown
// rounded number rather than the one written: 66.666 at 0 decimals reads back as 67.
struct Case {
    const char* name;
    int decimals;
    double written;
    const char* textEnglish;  // decimal point
    const char* textGerman;   // decimal comma
    double readBack;
};

// 1.005 is stored as a double just below 1.005, yet 1.01 is expected. -2.25 gives -2.3, rounding
// away from zero. 9.96 at one decimal carries into a new digit, giving 10.0.
const Case kCases[] = {
    {"rounds to whole", 0, 66.666, "67", "67", 67.0},
    {"one decimal", 1, 1.5, "1.5", "1,5", 1.5},
    {"pads decimals", 1, 2.0, "2.0", "2,0", 2.0},
    {"half rounds up", 0, 12.5, "13", "13", 13.0},
    {"percent of a third", 0, 100.0 / 3.0, "33", "33", 33.0},
    {"two thirds", 0, 200.0 / 3.0, "67", "67", 67.0},
    {"decimal half at two places", 2, 1.005, "1.01", "1,01", 1.01},
    {"carry through nines", 1, 9.96, "10.0", "10,0", 10.0},
    {"small value", 0, 0.4, "0", "0", 0.0},
    {"negative", 1, -2.25, "-2.3", "-2,3", -2.3},
    {"hundred", 0, 100.0, "100", "100", 100.0},
};

class NumEditTest : public ::testing::TestWithParam<QLocale::Language> {
  protected:
    // QLocale::setDefault affects every QLocale built afterwards, so each TNumEdit in the test is
    // created after this runs.
    void SetUp() override { QLocale::setDefault(QLocale(GetParam())); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
    bool german() const { return GetParam() == QLocale::German; }
};

TEST_P(NumEditTest, ShowsFixedDecimalsAndReadsBackTheText) {
    for (const Case& c : kCases) {
        TNumEdit edit;
        edit.setDecimals(c.decimals);
        edit.setValue(c.written);
        EXPECT_EQ(edit.text(), QString::fromLatin1(german() ? c.textGerman : c.textEnglish))
            << c.name;
        EXPECT_DOUBLE_EQ(edit.Value(), c.readBack) << c.name;
    }
}

// Even before any setValue the field shows zero, and setDecimals alone re-renders it with the new
// precision.
TEST_P(NumEditTest, FreshFieldShowsZero) {
    TNumEdit edit;
    EXPECT_EQ(edit.text(), QStringLiteral("0"));
    edit.setDecimals(1);
    EXPECT_EQ(edit.text(), german() ? QStringLiteral("0,0") : QStringLiteral("0.0"));
}

TEST_P(NumEditTest, TypedTextIsParsedAndGarbageKeepsTheLastGoodValue) {
    TNumEdit edit;
    edit.setDecimals(1);
    edit.setValue(4.0);
    // Typed text keeps its full precision in Value() (7.25) while the display rounds to one
    // decimal (7.3). This differs from setValue, whose read-back is the rounded figure.
    edit.setText(german() ? QStringLiteral("7,25") : QStringLiteral("7.25"));
    EXPECT_DOUBLE_EQ(edit.Value(), 7.25);
    EXPECT_EQ(edit.text(), german() ? QStringLiteral("7,3") : QStringLiteral("7.3"));

    // Text that does not parse leaves both the value and the shown text as they were.
    edit.setText(QStringLiteral("abc"));
    EXPECT_DOUBLE_EQ(edit.Value(), 7.25);
    EXPECT_EQ(edit.text(), german() ? QStringLiteral("7,3") : QStringLiteral("7.3"));
}

// The name generator gives each instance a readable suffix, DecimalPoint or DecimalComma, instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Locales, NumEditTest, ::testing::Values(QLocale::English, QLocale::German),
                         [](const auto& info) {
                             return info.param == QLocale::German ? "DecimalComma" : "DecimalPoint";
                         });

}  // namespace

int main(int argc, char** argv) {
    // An existing QT_QPA_PLATFORM is kept; otherwise offscreen is used so the tests run with no
    // display. It must be set before the QApplication below is constructed.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
