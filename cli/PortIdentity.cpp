/*
 * Gives each port name an identity string so that two names for one device can be told apart, and
 * the name a user sees for a port. distinctPorts keeps the first name it meets for each identity.
 * Identities are worked out afresh on every call.
 */
#include "cli/PortIdentity.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "download/HexImage.h"
#include "link/DevicePath.h"
#include "serial/PortList.h"

namespace qx::cli {

std::string portIdentity(const std::string& name) {
#ifdef _WIN32
    return windowsPortIdentity(name);
#else
    // The path the port opens, not the name: pts/0 opens /dev/pts/0, never ./pts/0.
    const std::string path = devicePathFor(name);
    struct stat status {};
    // stat follows symlinks, so every name that leads to the same character device gets the same
    // st_rdev; the "rdev:", "path:" and "name:" prefixes keep the three kinds of identity from
    // matching each other.
    if (::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
        return "rdev:" + std::to_string(static_cast<unsigned long long>(status.st_rdev));
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (!error) {
        return "path:" + resolved.string();
    }
    // canonical fails when the path does not exist; the path is then made absolute, and if even
    // that fails the path is used as given, normalised either way.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return "name:" + (error ? std::filesystem::path(path) : absolute).lexically_normal().string();
#endif
}

std::vector<std::string> distinctPorts(const std::vector<std::string>& names) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const std::string& name : names) {
        // insert reports false for an identity already seen, so a later alias of a listed device
        // is dropped and the first name keeps its place.
        if (seen.insert(portIdentity(name)).second) {
            distinct.push_back(userPortName(name));
        }
    }
    return distinct;
}

std::string shownPort(const std::string& name) {
    return shownFileName(userPortName(name));
}

PortLister systemPortLister() {
    return currentSystemPortNames;
}

}  // namespace qx::cli
