#include "cli/PortIdentity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "serial/PortList.h"

namespace qx::cli {

std::string portIdentity(const std::string& name) {
    // The path the port opens, not the name: pts/0 opens /dev/pts/0, never ./pts/0.
    const std::string path = devicePathFor(name);
#ifdef _WIN32
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
#else
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
        return "rdev:" + std::to_string(static_cast<unsigned long long>(status.st_rdev));
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (!error) {
        return "path:" + resolved.string();
    }
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return "name:" + (error ? std::filesystem::path(path) : absolute).lexically_normal().string();
#endif
}

std::vector<std::string> distinctPorts(const std::vector<std::string>& names) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (seen.insert(portIdentity(name)).second) {
            distinct.push_back(name);
        }
    }
    return distinct;
}

PortLister systemPortLister() {
    return currentSystemPortNames;
}

}  // namespace qx::cli
