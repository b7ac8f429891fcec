/*
 * Keeps a number behind a line edit and rewrites the text from it after every change:
 * construction, setValue, setDecimals and each read of Value. Value parses the trimmed text in the
 * widget's locale and keeps the previous number when the text does not parse or is not finite, so
 * the text always ends as formatFixed of value_.
 */
#include "controls/NumEdit.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

TNumEdit::TNumEdit(QWidget* owner) : QLineEdit(owner) {
    refreshText();
}

double TNumEdit::Value() {
    bool ok = false;
    const double parsed = locale().toDouble(text().trimmed(), &ok);
    if (ok && std::isfinite(parsed)) {
        value_ = parsed;
    }
    refreshText();
    return value_;
}

void TNumEdit::setValue(double value) {
    value_ = value;
    refreshText();
}

void TNumEdit::setDecimals(int decimals) {
    // Out-of-range counts are clamped, so -1 gives 0 places and 30 gives 18.
    decimals_ = std::clamp(decimals, 0, 18);
    refreshText();
}

void TNumEdit::refreshText() {
    setText(formatFixed(value_, decimals_, locale()));
}

QString TNumEdit::formatFixed(double value, int decimals, const QLocale& locale) {
    if (!std::isfinite(value)) {
        // Infinity and NaN take the locale's own words, with no decimals.
        return locale.toString(value);
    }
    // Round on the decimal digits, not on the binary value, so that 1.005 at two places shows
    // 1.01 as a person expects: take 15 significant digits, then round half up at the place.
    constexpr int kDigits = 15;
    const QString sci = QString::number(std::fabs(value), 'e', kDigits - 1);  // d.ddd…e±XX
    const int ePos = sci.indexOf(QLatin1Char('e'));
    const QString digits = sci.left(ePos).remove(QLatin1Char('.'));
    // Example: 1.005 at two places gives digits "100500000000000", exponent 0, shift 0 - 14 + 2 =
    // -12, so three digits are kept.
    const int shift = sci.mid(ePos + 1).toInt() - (kDigits - 1) + decimals;

    // whole = round(|value| × 10^decimals), as a string of decimal digits.
    QString whole;
    if (shift >= 0) {
        whole = digits + QString(shift, QLatin1Char('0'));
    } else if (-shift <= kDigits) {
        const int kept = kDigits + shift;
        whole = digits.left(kept);
        // The first dropped digit decides; 9s carry leftward, and a carry past the first digit
        // adds a leading 1. In the example, "100" and a dropped 5 give "101", shown as 1.01.
        if (digits.at(kept) >= QLatin1Char('5')) {
            int i = kept - 1;
            while (i >= 0 && whole.at(i) == QLatin1Char('9')) {
                whole[i] = QLatin1Char('0');
                --i;
            }
            if (i >= 0) {
                whole[i] = QChar(whole.at(i).unicode() + 1);
            } else {
                whole.prepend(QLatin1Char('1'));
            }
        }
    }
    // Strips leading zeros but keeps one digit, so zero stays "0".
    while (whole.size() > 1 && whole.startsWith(QLatin1Char('0'))) {
        whole.remove(0, 1);
    }
    // Pads so that at least one digit stands before the decimal point: 5 at two places becomes
    // "005", shown as 0.05.
    if (whole.size() < decimals + 1) {
        whole.prepend(QString(decimals + 1 - whole.size(), QLatin1Char('0')));
    }
    QString text = whole.left(whole.size() - decimals);
    if (decimals > 0) {
        text += locale.decimalPoint() + whole.right(decimals);
    }
    // A value that rounds to all zeros gets no sign, so -0.001 at two places shows 0.00, not
    // -0.00.
    const bool zero =
        std::all_of(whole.cbegin(), whole.cend(), [](QChar c) { return c == QLatin1Char('0'); });
    if (value < 0 && !zero) {
        text.prepend(locale.negativeSign());
    }
    return text;
}
