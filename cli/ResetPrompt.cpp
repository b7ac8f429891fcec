#include "cli/ResetPrompt.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx::cli {

const char ResetPrompt::kText[] = "Reset QX then press Enter to proceed (Ctrl-C to quit)";

ResetPrompt::ResetPrompt(Console& console, QObject* parent) : QObject(parent), console_(console) {}

ResetPrompt::~ResetPrompt() = default;

void ResetPrompt::ask() {
    console_.message(kText);
    if (::fcntl(STDIN_FILENO, F_GETFL) == -1) {
        end(false);
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ResetPrompt::read);
}

void ResetPrompt::stop() {
    over_ = true;
    if (notifier_) {
        notifier_->setEnabled(false);
    }
}

void ResetPrompt::read() {
    if (over_) {
        return;
    }
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr ||
            std::memchr(buffer, '\r', static_cast<std::size_t>(n)) != nullptr) {
            end(true);
        }
        return;  // part of a line: wait for its end
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    end(false);
}

void ResetPrompt::end(bool answered) {
    if (over_) {
        return;
    }
    stop();
    if (answered) {
        emit confirmed();
    } else {
        emit noAnswer();
    }
}

}  // namespace qx::cli
