#pragma once

#include <QLineEdit>

// A single-line edit that holds a number and always shows it with a fixed number of
// decimals, in the user's locale. Reading Value re-parses the text, so text and value are
// brought back into line on every read.
class TNumEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(double Value READ Value WRITE setValue)
    Q_PROPERTY(int Decimals READ Decimals WRITE setDecimals)

  public:
    explicit TNumEdit(QWidget* owner = nullptr);

    double Value();  // not const: a read brings the text back into line
    void setValue(double value);
    int Decimals() const { return decimals_; }
    void setDecimals(int decimals);

    // Fixed notation, 15 significant digits, `decimals` places, halves rounded away from zero.
    static QString formatFixed(double value, int decimals, const QLocale& locale);

  private:
    void refreshText();

    double value_ = 0.0;
    int decimals_ = 0;
};
