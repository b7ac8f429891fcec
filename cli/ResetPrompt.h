#pragma once

#include <QObject>

#include <memory>

#include "cli/Console.h"

class QSocketNotifier;

namespace qx::cli {

// The reset prompt: asks the user to reset the instrument and waits, in the event loop, for
// Enter on standard input. confirmed() comes once a line has ended; noAnswer() when standard
// input is closed or ends first (going on unconfirmed could program an instrument that is not in
// its boot loader). Either comes at most once.
//
// On Windows, where standard input has no notifier, a thread of its own reads it while the
// prompt waits, and hands what it read to the loop.
class ResetPrompt : public QObject {
    Q_OBJECT

  public:
    static const char kText[];

    explicit ResetPrompt(Console& console, QObject* parent = nullptr);
    ~ResetPrompt() override;

    void ask();
    void stop();  // no more reading; nothing more comes

  signals:
    void confirmed();
    void noAnswer();

  private:
    void read();
    void end(bool answered);

    Console& console_;
    std::unique_ptr<QSocketNotifier> notifier_;
#ifdef _WIN32
    struct Reader;
    std::shared_ptr<Reader> reader_;
#endif
    bool over_ = false;
};

}  // namespace qx::cli
