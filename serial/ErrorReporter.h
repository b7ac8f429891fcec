#pragma once

#include <functional>
#include <string>

namespace qx {

// Where errors go that nobody up the call chain can catch: exceptions thrown by a receive
// handler or any other code Qt calls back. The desktop program shows them in its error box,
// the command line prints them; until one is installed they go to stderr.
using ErrorReporter = std::function<void(const std::string& message)>;

// Installs the reporter; an empty one restores the default (stderr).
void setErrorReporter(ErrorReporter reporter);

// Hands the message to the reporter. Never throws: a reporter that fails falls back to stderr.
void reportError(const std::string& message);

}  // namespace qx
