#include "serial/ErrorReporter.h"

#include <cstdio>
#include <utility>

namespace qx {

namespace {

ErrorReporter& installed() {
    static ErrorReporter reporter;
    return reporter;
}

void toStderr(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace

void setErrorReporter(ErrorReporter reporter) {
    installed() = std::move(reporter);
}

void reportError(const std::string& message) {
    // A copy, so that a reporter that installs another one while it runs stays alive.
    const ErrorReporter reporter = installed();
    if (!reporter) {
        toStderr(message);
        return;
    }
    try {
        reporter(message);
    } catch (...) {
        toStderr(message);
    }
}

}  // namespace qx
