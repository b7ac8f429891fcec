#include "cli/ResetPrompt.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <QMetaObject>

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qx::cli {

const char ResetPrompt::kText[] = "Reset QX then press Enter to proceed (Ctrl-C to quit)";

ResetPrompt::ResetPrompt(Console& console, QObject* parent) : QObject(parent), console_(console) {}

#ifdef _WIN32

// What the reading thread shares with the prompt. The thread reads only while the prompt
// waits, and outlives the prompt when it is blocked in a read: it then drops what it read.
struct ResetPrompt::Reader {
    enum Result { Partial, Line, End };

    std::mutex mutex;
    std::condition_variable wake;
    ResetPrompt* owner = nullptr;  // nullptr once the prompt is gone
    bool wanted = false;

    static void run(const std::shared_ptr<Reader>& self) {
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(self->mutex);
                self->wake.wait(lock, [&] { return self->wanted || self->owner == nullptr; });
                if (self->owner == nullptr) {
                    return;
                }
            }
            char buffer[256];
            DWORD n = 0;
            ::SetLastError(ERROR_SUCCESS);  // a read that ends a file sets none
            const BOOL ok = ::ReadFile(input, buffer, sizeof buffer, &n, nullptr);
            // Ctrl+C ends a console read with nothing read: not the end of input, the console
            // handler stops the run.
            const bool interrupted = n == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED;
            const Result result =
                interrupted     ? Partial
                : !ok || n == 0 ? End
                : std::memchr(buffer, '\n', n) != nullptr || std::memchr(buffer, '\r', n) != nullptr
                    ? Line
                    : Partial;
            const std::lock_guard<std::mutex> lock(self->mutex);
            ResetPrompt* owner = self->owner;
            if (owner == nullptr) {
                return;
            }
            if (result != Partial) {
                self->wanted = false;
                QMetaObject::invokeMethod(
                    owner, [owner, result] { owner->end(result == Line); }, Qt::QueuedConnection);
            }
            if (result == End) {
                return;
            }
        }
    }
};

ResetPrompt::~ResetPrompt() {
    if (reader_) {
        const std::lock_guard<std::mutex> lock(reader_->mutex);
        reader_->owner = nullptr;
        reader_->wake.notify_all();
    }
}

void ResetPrompt::ask() {
    console_.message(kText);
    console_.flush();  // the prompt on the screen before the console is read
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE || over_) {
        end(false);
        return;
    }
    if (!reader_) {
        reader_ = std::make_shared<Reader>();
        reader_->owner = this;
        std::thread(Reader::run, reader_).detach();  // blocked in a read, it cannot be joined
    }
    const std::lock_guard<std::mutex> lock(reader_->mutex);
    reader_->wanted = true;
    reader_->wake.notify_all();
}

void ResetPrompt::stop() {
    over_ = true;
    if (reader_) {
        const std::lock_guard<std::mutex> lock(reader_->mutex);
        reader_->wanted = false;
    }
}

void ResetPrompt::read() {}

#else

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

#endif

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
